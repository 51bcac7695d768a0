#!/usr/bin/env bash
# The proxied console call through the whole chain (firewall on, access records written to a
# file) against nginx as a plain reverse proxy of the same backend, access log off and on:
#   - wrk -t2 -c64 over HTTP/1.1 keep-alive: GET /v1/peers?limit=50 and a 1 KiB JSON POST with a
#     Chrome browser's header set; requests/s and CPU microseconds per request;
#   - wrk -t1 -c1: p50 latency at one connection, and what the dashboard adds over nginx;
#   - h2load -t2 -c64 -m10 over HTTP/2 with TLS 1.3, the same requests and headers;
#   - resident memory per idle keep-alive connection, HTTP/1.1 and HTTP/2 over TLS, on freshly
#     started servers (nginx: the sum over its workers).
# The throughput and latency figures are interleaved runs (the order rotates from run to run);
# the table gives the medians, and each ratio is the median of the ratios taken within one run.
# Every figure line carries the load average, since other work on the machine moves them.
# The clients connect from 127.0.0.1, which the firewall counts as the coordinator's own side:
# its rules inspect every request, but the per-client pressure counters are left alone (a
# single address at these rates would be throttled).
#
# Environment: DASHBOARD (default build/bin/brivel-dashboard), DURATION (10s), RUNS (3),
# CONNS (64), THREADS (2), P50_DURATION (5s), H2_REQUESTS (100000), IDLE_CONNS (10000;
# 0 skips the idle part). A quick look: DURATION=3s RUNS=1 P50_DURATION=2s H2_REQUESTS=20000 IDLE_CONNS=1000
set -euo pipefail
cd "$(dirname "$0")/.."
dashboard=${DASHBOARD:-build/bin/brivel-dashboard}
duration=${DURATION:-10s}
runs=${RUNS:-3}
conns=${CONNS:-64}
threads=${THREADS:-2}
p50_duration=${P50_DURATION:-5s}
h2_requests=${H2_REQUESTS:-100000}
idle_conns=${IDLE_CONNS:-10000}
[ -x "$dashboard" ] || { echo "$dashboard missing: build first or set DASHBOARD" >&2; exit 1; }
command -v h2load >/dev/null || apt-get install -y -qq nghttp2-client >/dev/null

# Every server and client here inherits the limit: the idle part holds IDLE_CONNS sockets in
# the client and as many in the server under test.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((idle_conns + 1024)) ]; then
  echo "open-file limit $(ulimit -n) is too low for IDLE_CONNS=$idle_conns" >&2
  exit 1
fi
export NGINX_WORKER_CONNECTIONS=$((idle_conns + 4096))

. bench/nginx_common.sh
make_cert
start_backend 18281
start_proxy 18281 18282 18283 18284
start_dashboard "$dashboard" 18290 18281
dash_pid=$!
start_dashboard "$dashboard" 18291 18281 --tls-cert "$work/tls/server.crt" --tls-key "$work/tls/server.key"
dash_tls_pid=$!
nginx_pids=$(proxy_workers)

# The requests a Chrome 131 browser on Linux makes from the console page: a fetch of the peer
# list and a 1 KiB JSON document saved. One header per line, for wrk's Lua and h2load's -H.
origin=https://console.example
cat >"$work/headers-get" <<HDR
sec-ch-ua: "Google Chrome";v="131", "Chromium";v="131", "Not_A Brand";v="24"
sec-ch-ua-mobile: ?0
sec-ch-ua-platform: "Linux"
User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36
Accept: application/json, text/plain, */*
Sec-Fetch-Site: same-origin
Sec-Fetch-Mode: cors
Sec-Fetch-Dest: empty
Referer: $origin/peers
Accept-Encoding: gzip, deflate, br, zstd
Accept-Language: en-GB,en-US;q=0.9,en;q=0.8
Cookie: brivel_session=3b7f0c2e9a8d4f61b2c5e7a90d1f3c48; theme=dark; _ga=GA1.1.1873049581.1718000000
Priority: u=1, i
HDR
{
  sed 's/^Accept: .*/Accept: application\/json/' "$work/headers-get"
  echo "Content-Type: application/json"
  echo "Origin: $origin"
  echo "X-CSRF-Token: c2b1a0f9e8d7c6b5a4f3e2d1c0b9a8f7"
} >"$work/headers-post"
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
doc = {"name": "alpha", "tags": ["edge", "eu-west"], "notes": "x" * 10,
       "acl": [{"src": f"group:ops-{i}", "dst": f"tag:svc-{i}", "ports": [22, 443]} for i in range(14)]}
body = json.dumps(doc)
body = body[:-1] + ',"pad":"' + "p" * (1024 - len(body) - 9) + '"}'
assert len(body) == 1024, len(body)
open(f"{work}/post.json", "w").write(body)
for kind, method, path, extra in (("get", "GET", "/v1/peers?limit=50", ""),
                                  ("post", "POST", "/v1/peers/p1", f"wrk.body = {json.dumps(body)}\n")):
    lines = [l.split(": ", 1) for l in open(f"{work}/headers-{kind}").read().splitlines()]
    with open(f"{work}/{kind}.lua", "w") as f:
        f.write(f'wrk.method = "{method}"\nwrk.path = "{path}"\n{extra}wrk.headers["Connection"] = "keep-alive"\n')
        for name, value in lines:
            f.write(f"wrk.headers[{json.dumps(name)}] = {json.dumps(value)}\n")
PY
declare -A url=([get]="/v1/peers?limit=50" [post]="/v1/peers/p1")
declare -A port=([nginx_off]=18282 [nginx_on]=18283 [dashboard]=18290)
declare -A pids=([nginx_off]=$nginx_pids [nginx_on]=$nginx_pids [dashboard]=$dash_pid)
declare -A name=([nginx_off]="nginx, access log off" [nginx_on]="nginx, access log on" [dashboard]="dashboard")

# Every request must get the backend's answer through each server before anything is timed.
check() {  # check BASE_URL KIND [curl option...]: the status the benchmark's request is answered with
  local target=$1 kind=$2
  shift 2
  local args=()
  while IFS= read -r h; do args+=(-H "$h"); done <"$work/headers-$kind"
  [ "$kind" = post ] && args+=(--data-binary @"$work/post.json")
  curl -sk -o /dev/null -w '%{http_code}' "${args[@]}" "$@" "$target${url[$kind]}"
}
for kind in get post; do
  for target in nginx_off nginx_on dashboard; do
    status=$(check "http://127.0.0.1:${port[$target]}" $kind)
    [ "$status" = 200 ] || { echo "${name[$target]} answers the $kind request with $status" >&2; exit 1; }
  done
  for p in 18284 18291; do
    status=$(check "https://127.0.0.1:$p" $kind --http2)
    [ "$status" = 200 ] || { echo "port $p answers the HTTP/2 $kind request with $status" >&2; exit 1; }
  done
done

load() { awk '{print $1 "/" $2 "/" $3}' /proc/loadavg; }
cpu_ticks() {  # summed user+system ticks of the comma-separated processes
  local total=0 p
  for p in ${1//,/ }; do total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo $total
}
ticks=$(getconf CLK_TCK)
to_us() {  # wrk's latency ("52.00us", "1.20ms", "1.01s") in microseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else print n * 1e6 }'
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A results  # key -> space-separated values, one per run
add() { results[$1]="${results[$1]:-} $2"; }

# wrk_run TARGET KIND RUN: one throughput measurement.
wrk_run() {
  local target=$1 kind=$2 before after out reqs rps cpu bad
  before=$(cpu_ticks "${pids[$target]}")
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" -s "$work/$kind.lua" "http://127.0.0.1:${port[$target]}")
  after=$(cpu_ticks "${pids[$target]}")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  cpu=$(awk -v t=$((after - before)) -v hz="$ticks" -v n="$reqs" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
  bad=$(echo "$out" | grep -E "Non-2xx|Socket errors" | tr -s ' \n' ' ' || true)
  add "rps $target $kind" "$rps"
  add "cpu $target $kind" "$cpu"
  printf '  %-5s %-22s %10.0f req/s  cpu %6s us/req  load %s %s\n' "$kind" "${name[$target]}" "$rps" "$cpu" "$(load)" "$bad"
}

# p50_run TARGET KIND: the median latency at one connection.
p50_run() {
  local target=$1 kind=$2 out p50
  out=$(wrk -t1 -c1 -d"$p50_duration" --latency -s "$work/$kind.lua" "http://127.0.0.1:${port[$target]}")
  p50=$(to_us "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  add "p50 $target $kind" "$p50"
  printf '  %-5s %-22s p50 %8.1f us at one connection  load %s\n' "$kind" "${name[$target]}" "$p50" "$(load)"
}

# h2_run TARGET KIND: h2load over TLS; TARGET is nginx_tls or dashboard_tls.
h2_run() {
  local target=$1 kind=$2 p out rps ok args=()
  p=$([ "$target" = nginx_tls ] && echo 18284 || echo 18291)
  while IFS= read -r h; do args+=(-H "$h"); done <"$work/headers-$kind"
  [ "$kind" = post ] && args+=(-d "$work/post.json")
  out=$(h2load -t"$threads" -c"$conns" -m10 -n"$h2_requests" "${args[@]}" "https://127.0.0.1:$p${url[$kind]}")
  rps=$(echo "$out" | awk '/^finished in/ {gsub(",", "", $4); print $4}')
  ok=$(echo "$out" | awk '/^status codes:/ {print $3}')
  add "rps $target $kind" "$rps"
  printf '  %-5s %-22s %10.0f req/s  %s of %s answered 2xx  load %s\n' "$kind" "$target (h2, TLS)" "$rps" "$ok" "$h2_requests" "$(load)"
}

echo "== $(nproc) cores, $dashboard, load $(load) at start"
order=(nginx_off nginx_on dashboard)
for run in $(seq "$runs"); do
  echo "== run $run of $runs"
  for kind in get post; do
    for target in "${order[@]}"; do wrk_run "$target" "$kind"; done
  done
  for kind in get post; do
    for target in "${order[@]}"; do p50_run "$target" "$kind"; done
  done
  for kind in get post; do
    for target in nginx_tls dashboard_tls; do h2_run "$target" "$kind"; done
  done
  for kind in get post; do
    add "ratio on $kind" "$(echo "${results[rps dashboard $kind]##* } ${results[rps nginx_on $kind]##* }" | awk '{print $1 / $2}')"
    add "ratio off $kind" "$(echo "${results[rps dashboard $kind]##* } ${results[rps nginx_off $kind]##* }" | awk '{print $1 / $2}')"
    add "added $kind" "$(echo "${results[p50 dashboard $kind]##* } ${results[p50 nginx_off $kind]##* }" | awk '{print $1 - $2}')"
    add "ratio h2 $kind" "$(echo "${results[rps dashboard_tls $kind]##* } ${results[rps nginx_tls $kind]##* }" | awk '{print $1 / $2}')"
  done
  order=("${order[@]:1}" "${order[0]}")
done
kill "$dash_pid" "$dash_tls_pid"
wait "$dash_pid" "$dash_tls_pid" 2>/dev/null || true
for p in 18290 18291; do
  echo "dashboard on $p wrote $(wc -l <"$work/dashboard-$p.log") log records ($(du -h "$work/dashboard-$p.log" | cut -f1))"
done
echo "nginx wrote $(wc -l <"$work/proxy/access.log") access records ($(du -h "$work/proxy/access.log" | cut -f1))"

# Idle connections, on servers started for this alone so that no earlier load's memory is reused.
declare -A idle
if [ "$idle_conns" -gt 0 ]; then
  echo "== idle keep-alive connections ($idle_conns each, after one proxied GET), load $(load)"
  start_proxy 18281 18382 "" 18384 idle
  idle_nginx=$(proxy_workers idle)
  start_dashboard "$dashboard" 18390 18281
  idle_dash=$!
  start_dashboard "$dashboard" 18391 18281 --tls-cert "$work/tls/server.crt" --tls-key "$work/tls/server.key"
  idle_dash_tls=$!
  # idle_run KEY PORT PIDS PROTO
  idle_run() {
    local line
    line=$(python3 bench/idle_connections.py --port "$2" --pids "$3" --proto "$4" --path "${url[get]}" \
      --count "$idle_conns" --label "$1")
    echo "  $line  load $(load)"
    idle[$1]=$(echo "$line" | awk '{ for (i = 2; i <= NF; i++) if ($i == "KiB" && $(i + 1) == "per") print $(i - 1) }')
  }
  idle_run "nginx h1" 18382 "$idle_nginx" h1
  idle_run "dashboard h1" 18390 "$idle_dash" h1
  idle_run "nginx h2" 18384 "$idle_nginx" h2
  idle_run "dashboard h2" 18391 "$idle_dash_tls" h2
fi

m() { echo "${results[$1]}" | median; }
verdict() { awk -v v="$1" -v goal="$2" -v op="$3" 'BEGIN { ok = (op == ">=") ? v >= goal : v <= goal; print ok ? "met" : "missed" }'; }
echo
echo "== medians of $runs interleaved run(s); load $(load) at the end"
printf '%-36s %14s %14s   %s\n' "" "GET peers" "1 KiB POST" "goal"
for target in nginx_off nginx_on dashboard; do
  printf '%-36s %14.0f %14.0f\n' "${name[$target]}, req/s" "$(m "rps $target get")" "$(m "rps $target post")"
done
for target in nginx_off nginx_on dashboard; do
  printf '%-36s %14.1f %14.1f\n' "${name[$target]}, cpu us/req" "$(m "cpu $target get")" "$(m "cpu $target post")"
done
row() {  # row LABEL KEY GOAL OP FORMAT
  local g p
  g=$(m "$2 get")
  p=$(m "$2 post")
  printf "%-36s $5 $5   %s %s (GET %s, POST %s)\n" "$1" "$g" "$p" "$4" "$3" "$(verdict "$g" "$3" "$4")" "$(verdict "$p" "$3" "$4")"
}
row "dashboard / nginx log on" "ratio on" 1.0 ">=" "%13.2fx"
row "dashboard / nginx log off" "ratio off" 0.8 ">=" "%13.2fx"
for target in nginx_off dashboard; do
  printf '%-36s %11.1f us %11.1f us\n' "${name[$target]}, p50 at 1 connection" "$(m "p50 $target get")" "$(m "p50 $target post")"
done
row "dashboard p50 added over nginx (us)" "added" 15 "<=" "%+14.1f"
for target in nginx_tls dashboard_tls; do
  printf '%-36s %14.0f %14.0f\n' "${target%_tls}, h2 over TLS, req/s" "$(m "rps $target get")" "$(m "rps $target post")"
done
row "dashboard / nginx, h2 over TLS" "ratio h2" 1.0 ">=" "%13.2fx"
if [ "$idle_conns" -gt 0 ]; then
  printf '%-36s %14s %14s   %s\n' "idle connection, KiB" "nginx" "dashboard" "goal"
  printf '%-36s %14.1f %14.1f   <= 4 %s\n' "  HTTP/1.1" "${idle[nginx h1]}" "${idle[dashboard h1]}" "$(verdict "${idle[dashboard h1]}" 4 "<=")"
  printf '%-36s %14.1f %14.1f   <= 8 %s\n' "  HTTP/2 over TLS" "${idle[nginx h2]}" "${idle[dashboard h2]}" "$(verdict "${idle[dashboard h2]}" 8 "<=")"
fi
