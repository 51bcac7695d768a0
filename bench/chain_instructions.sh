#!/usr/bin/env bash
# Instructions executed by the dashboard per proxied console call, counted by callgrind: the
# chain bench's GET /v1/peers?limit=50 and 1 KiB JSON POST with a browser's header set, over
# HTTP/1.1 keep-alive and over HTTP/2 with TLS. Unlike the timed benches the count does not move
# with the machine's load, so two builds can be compared exactly (run-to-run spread is about
# 1,000 instructions: background timers and the rule sync). The count covers the dashboard's
# own user-space work; system calls and the kernel are not in it.
#
# Usage: bench/chain_instructions.sh [BINARY...] (default build/bin/brivel-dashboard)
# Environment: REQUESTS (2000 per case), PROTOCOLS ("h1 h2"), KINDS ("get post"), KEEP (a
# directory: each case's callgrind dump is copied there, for callgrind_annotate).
set -euo pipefail
cd "$(dirname "$0")/.."
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=(build/bin/brivel-dashboard)
requests=${REQUESTS:-2000}
protocols=${PROTOCOLS:-h1 h2}
kinds=${KINDS:-get post}
command -v valgrind >/dev/null || apt-get install -y -qq valgrind >/dev/null
command -v h2load >/dev/null || apt-get install -y -qq nghttp2-client >/dev/null
ulimit -n 4096

. bench/nginx_common.sh
make_cert
start_backend 18881
sed -n '/^origin=https/,/^PY$/p' bench/chain_speed.sh >"$work/req.sh"
. "$work/req.sh"
declare -A url=([get]="/v1/peers?limit=50" [post]="/v1/peers/p1")

port=18890
for bin in "${binaries[@]}"; do
  [ -x "$bin" ] || { echo "$bin missing" >&2; exit 1; }
  for proto in $protocols; do
    for kind in $kinds; do
      port=$((port + 1))
      args=()
      while IFS= read -r h; do args+=(-H "$h"); done <"$work/headers-$kind"
      [ "$kind" = post ] && args+=(-d "$work/post.json")
      if [ "$proto" = h2 ]; then
        scheme=https load=(h2load -t1 -c8 -m10) tls=(--tls-cert "$work/tls/server.crt" --tls-key "$work/tls/server.key")
      else
        scheme=http load=(h2load --h1 -t1 -c8) tls=()
      fi
      out="$work/callgrind.$port"
      BRIVEL_WAF_CHALLENGE_SECRET=$challenge_secret BRIVEL_DASHBOARD_INSECURE_HTTP=true \
        valgrind --tool=callgrind --callgrind-out-file="$out" \
        "$bin" --coordinator-url http://127.0.0.1:18881 --listen 127.0.0.1:$port "${tls[@]}" \
        >/dev/null 2>"$work/valgrind.$port" &
      vg=$!
      for _ in $(seq 300); do
        curl -sk -o /dev/null "$scheme://127.0.0.1:$port/healthz" && break
        sleep 0.2
      done
      # Warm up (connections, pools, memos), then count only the measured requests.
      "${load[@]}" -n 500 "${args[@]}" "$scheme://127.0.0.1:$port${url[$kind]}" >/dev/null
      callgrind_control -z "$vg" >/dev/null 2>&1
      "${load[@]}" -n "$requests" "${args[@]}" "$scheme://127.0.0.1:$port${url[$kind]}" |
        grep -q "$requests 2xx" || echo "warning: not every answer was 2xx" >&2
      callgrind_control -d "$vg" >/dev/null 2>&1
      sleep 1
      dump=$(ls -t "$out"* | head -1)
      [ -n "${KEEP:-}" ] && mkdir -p "$KEEP" && cp "$dump" "$KEEP/$(basename "$bin").$proto.$kind.callgrind"
      total=$(awk '/^(summary|totals):/ {print $2; exit}' "$dump")
      printf '%-32s %-2s %-4s %8.0f instructions/request\n' "$(basename "$bin")" "$proto" "$kind" \
        "$(echo "$total / $requests" | bc -l)"
      kill "$vg" 2>/dev/null || true
      wait "$vg" 2>/dev/null || true
    done
  done
done
