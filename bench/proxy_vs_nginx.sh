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
mkdir -p "$work/backend" "$work/proxy"
trap 'kill $(jobs -p) 2>/dev/null; for d in backend proxy; do nginx -p "$work/$d" -c "$work/$d/nginx.conf" -s stop 2>/dev/null; done; rm -rf "$work"' EXIT

# The backend: one nginx worker answering a small JSON document, as the coordinator would.
cat >"$work/backend/nginx.conf" <<CONF
worker_processes 1;
pid $work/backend/nginx.pid;
error_log $work/backend/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server { listen 127.0.0.1:18081 backlog=4096; keepalive_requests 1000000;
           location / { default_type application/json; return 200 '{"peers":[{"id":"p1","name":"alpha"}]}'; } }
}
CONF
# The reference proxy: nginx with as many workers as the dashboard has event loops (one per
# core), upstream keep-alive, the same forwarding headers.
cat >"$work/proxy/nginx.conf" <<CONF
worker_processes $(nproc);
pid $work/proxy/nginx.pid;
error_log $work/proxy/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  upstream backend { server 127.0.0.1:18081; keepalive 256; keepalive_requests 1000000; }
  log_format brivel escape=json '{"ts":"\$time_iso8601","method":"\$request_method","path":"\$uri","status":\$status,"bytes_out":\$body_bytes_sent,"latency":\$request_time}';
  server { listen 127.0.0.1:18082 backlog=4096; keepalive_requests 1000000;
           location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection "";
                        proxy_set_header Host \$host; proxy_set_header X-Forwarded-For \$remote_addr;
                        proxy_set_header X-Forwarded-Host \$host; proxy_set_header X-Forwarded-Proto \$scheme; } }
  # The same proxy writing one access record per request, as the dashboard does.
  server { listen 127.0.0.1:18083 backlog=4096; keepalive_requests 1000000; access_log $work/proxy/access.log brivel;
           location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection "";
                        proxy_set_header Host \$host; proxy_set_header X-Forwarded-For \$remote_addr;
                        proxy_set_header X-Forwarded-Host \$host; proxy_set_header X-Forwarded-Proto \$scheme; } }
}
CONF
nginx -p "$work/backend" -c "$work/backend/nginx.conf"
nginx -p "$work/proxy" -c "$work/proxy/nginx.conf"

BRIVEL_WAF_CHALLENGE_SECRET=bench-challenge-secret-0123456789abcdef \
BRIVEL_DASHBOARD_INSECURE_HTTP=true build/bin/brivel-dashboard --coordinator-url http://127.0.0.1:18081 \
  --listen 127.0.0.1:18090 >"$work/dashboard.log" &
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:18090/healthz && break; sleep 0.1; done

run() {
  echo "== $1"
  wrk -t"$threads" -c"$conns" -d"$duration" --latency "$2" | grep -E "Requests/sec|99%|Non-2xx|errors"
}
run "nginx proxy (no access log)" http://127.0.0.1:18082/v1/peers
run "nginx proxy (one access record per request)" http://127.0.0.1:18083/v1/peers
run "dashboard proxy" http://127.0.0.1:18090/v1/peers
echo "dashboard resident memory: $(ps -o rss= -p "$(pgrep -f 'brivel-dashboard --coordinator-url http://127.0.0.1:18081')") KiB"
