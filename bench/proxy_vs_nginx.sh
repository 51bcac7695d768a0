#!/usr/bin/env bash
# Proxy throughput side by side: wrk against the dashboard's /v1/ proxy and against nginx
# proxying the same backend with upstream keep-alive, same settings, one run.
# Usage: bench/proxy_vs_nginx.sh [duration=10s] [connections=64] [threads=2]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10s}
conns=${2:-64}
threads=${3:-2}
. bench/nginx_common.sh
start_backend 18081
start_proxy 18081 18082 18083
start_dashboard build/bin/brivel-dashboard 18090 18081

run() {
  echo "== $1"
  wrk -t"$threads" -c"$conns" -d"$duration" --latency "$2" | grep -E "Requests/sec|99%|Non-2xx|errors"
}
run "nginx proxy (no access log)" http://127.0.0.1:18082/v1/peers
run "nginx proxy (one access record per request)" http://127.0.0.1:18083/v1/peers
run "dashboard proxy" http://127.0.0.1:18090/v1/peers
echo "dashboard resident memory: $(ps -o rss= -p "$(pgrep -f 'brivel-dashboard --coordinator-url http://127.0.0.1:18081')") KiB"
