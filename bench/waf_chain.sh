#!/usr/bin/env bash
# The whole request chain with and without the WAF layer, side by side in one run: wrk over
# HTTP/1.1 keep-alive against brivel-dashboard, against brivel-dashboard-nowaf (the same
# chain built without the WAF layer) and against nginx as a plain reverse proxy, all in front
# of the same backend. Two requests: a proxied GET with a browser's header set and a 1 KiB
# JSON POST. Prints requests/s, the WAF-on/WAF-off ratio and each dashboard's CPU time per
# request (user+system of the process over the run, divided by the requests served).
# Usage: bench/waf_chain.sh [duration=10s] [connections=64] [threads=2]
# Needs a build with -DBRIVEL_BENCH=ON (scripts/test makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10s}
conns=${2:-64}
threads=${3:-2}
[ -x build/bin/brivel-dashboard-nowaf ] || { echo "build/bin/brivel-dashboard-nowaf missing: build with -DBRIVEL_BENCH=ON" >&2; exit 1; }
. bench/nginx_common.sh
start_backend 18181
start_proxy 18181 18182
start_dashboard build/bin/brivel-dashboard 18190 18181
waf_pid=$!
start_dashboard build/bin/brivel-dashboard-nowaf 18191 18181
nowaf_pid=$!

# A browser's request for the console's peer list.
cat >"$work/get.lua" <<'LUA'
wrk.method = "GET"
wrk.path = "/v1/peers?limit=50"
wrk.headers["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"
wrk.headers["Accept"] = "application/json, text/plain, */*"
wrk.headers["Accept-Language"] = "en-GB,en;q=0.9"
wrk.headers["Accept-Encoding"] = "gzip, deflate, br"
wrk.headers["Referer"] = "https://console.example/peers"
wrk.headers["Cookie"] = "brivel_session=3b7f0c2e9a8d4f61b2c5e7a90d1f3c48; theme=dark"
wrk.headers["Sec-Fetch-Site"] = "same-origin"
wrk.headers["Sec-Fetch-Mode"] = "cors"
LUA
# The same browser saving a 1 KiB JSON document.
python3 - "$work/post.lua" <<'PY'
import json, sys
doc = {"name": "alpha", "tags": ["edge", "eu-west"], "notes": "x" * 10,
       "acl": [{"src": f"group:ops-{i}", "dst": f"tag:svc-{i}", "ports": [22, 443]} for i in range(14)]}
body = json.dumps(doc)
body = body[:-1] + ',"pad":"' + "p" * (1024 - len(body) - 9) + '"}'
assert len(body) == 1024, len(body)
open(sys.argv[1], "w").write(f'''wrk.method = "POST"
wrk.path = "/v1/peers/p1"
wrk.body = {json.dumps(body)}
wrk.headers["Content-Type"] = "application/json"
wrk.headers["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"
wrk.headers["Accept"] = "application/json"
wrk.headers["Cookie"] = "brivel_session=3b7f0c2e9a8d4f61b2c5e7a90d1f3c48"
wrk.headers["X-CSRF-Token"] = "c2b1a0f9e8d7c6b5a4f3e2d1c0b9a8f7"
''')
PY

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# run NAME URL SCRIPT [PID]: prints requests/s and, for a dashboard, CPU microseconds per request.
declare -A rps
run() {
  local before=0 after out reqs
  [ -n "${4:-}" ] && before=$(cpu_ticks "$4")
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency -s "$3" "$2")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps[$1]=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  printf '%-28s %10s req/s  p99 %8s' "$1" "${rps[$1]}" "$(echo "$out" | awk '$1 == "99%" {print $2}')"
  if [ -n "${4:-}" ]; then
    after=$(cpu_ticks "$4")
    awk -v t=$((after - before)) -v hz="$ticks" -v n="$reqs" 'BEGIN { printf "  cpu %6.1f us/req", t / hz * 1e6 / n }'
  fi
  echo "$out" | grep -E "Non-2xx|errors" | tr '\n' ' ' || true
  echo
}

for kind in get post; do
  echo "== $kind"
  run "nginx $kind" "http://127.0.0.1:18182" "$work/$kind.lua"
  run "dashboard waf off $kind" "http://127.0.0.1:18191" "$work/$kind.lua" "$nowaf_pid"
  run "dashboard waf on $kind" "http://127.0.0.1:18190" "$work/$kind.lua" "$waf_pid"
  awk -v on="${rps[dashboard waf on $kind]}" -v off="${rps[dashboard waf off $kind]}" -v ng="${rps[nginx $kind]}" \
    'BEGIN { printf "waf on / waf off: %.3f   waf on / nginx: %.3f\n", on / off, on / ng }'
done
grep -c '"waf_block"\|security_event' "$work/dashboard-18190.log" | xargs echo "security events written:"
