#!/usr/bin/env bash
# Proxy throughput side by side: wrk against the dashboard's /v1/ proxy and against nginx
# proxying the same backend with upstream keep-alive, same settings, one run.
# Usage: bench/proxy_vs_nginx.sh [duration=10s] [connections=64] [threads=2]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10s}
conns=${2:-64}
threads=${3:-2}
command -v nginx >/dev/null || { apt-get install -y -qq nginx-light >/dev/null || apt-get install -y -qq nginx >/dev/null; }
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; nginx -p "$work" -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"' EXIT

# The backend: nginx answering a small JSON document, as the coordinator would.
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  upstream backend { server 127.0.0.1:18081; keepalive 64; }
  server { listen 127.0.0.1:18081; location / { default_type application/json; return 200 '{"peers":[{"id":"p1","name":"alpha"}]}'; } }
  server { listen 127.0.0.1:18082;
           location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection "";
                        proxy_set_header Host \$host; proxy_set_header X-Forwarded-For \$remote_addr; } }
}
CONF
nginx -p "$work" -c "$work/nginx.conf"

BRIVEL_DASHBOARD_INSECURE_HTTP=true build/bin/brivel-dashboard --coordinator-url http://127.0.0.1:18081 \
  --listen 127.0.0.1:18090 >"$work/dashboard.log" &
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:18090/healthz && break; sleep 0.1; done

run() {
  echo "== $1"
  wrk -t"$threads" -c"$conns" -d"$duration" --latency "$2" | grep -E "Requests/sec|99%|Non-2xx|errors"
}
run "nginx proxy" http://127.0.0.1:18082/v1/peers
run "dashboard proxy" http://127.0.0.1:18090/v1/peers
echo "dashboard resident memory: $(ps -o rss= -p "$(pgrep -f 'brivel-dashboard --coordinator-url http://127.0.0.1:18081')") KiB"
