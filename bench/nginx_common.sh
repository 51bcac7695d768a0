# Shared by the benches that put nginx beside the dashboard (sourced, not run): installs nginx
# and wrk when missing, makes a work directory that is cleaned up on exit, and writes and starts
# the stand-in coordinator and the reference proxy.
# NGINX_WORKER_CONNECTIONS (default 4096) sizes the reference proxy for many idle connections
# (its workers take the open-file limit of the shell that sources this).

command -v nginx >/dev/null || { apt-get install -y -qq nginx-light >/dev/null || apt-get install -y -qq nginx >/dev/null; }
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null

work=$(mktemp -d)
mkdir -p "$work/backend" "$work/proxy"
# The clean-up goes on past a step that fails (no job left to kill, an nginx already stopped).
trap 'kill $(jobs -p) 2>/dev/null || true; for c in "$work"/*/nginx.conf; do nginx -p "${c%/nginx.conf}" -c "$c" -s stop 2>/dev/null || true; done; rm -rf "$work"' EXIT
# One challenge secret per run, so that no dashboard started here writes a secret file.
challenge_secret=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')

# start_backend PORT: one nginx worker standing in for the coordinator: an empty WAF rule list,
# a small JSON document for everything else (request bodies are read and dropped).
start_backend() {
  cat >"$work/backend/nginx.conf" <<CONF
worker_processes 1;
pid $work/backend/nginx.pid;
error_log $work/backend/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_buffer_size 64k;
  server { listen 127.0.0.1:$1 backlog=4096; keepalive_requests 1000000;
           location = /v1/waf/rules { default_type application/json; return 200 '[]'; }
           location / { default_type application/json; return 200 '{"peers":[{"id":"p1","name":"alpha"}]}'; } }
}
CONF
  nginx -p "$work/backend" -c "$work/backend/nginx.conf"
}

# start_proxy BACKEND_PORT PROXY_PORT [LOGGED_PROXY_PORT [TLS_PORT [DIR]]]: the reference proxy,
# nginx with as many workers as the dashboard has event loops (one per core), upstream keep-alive
# and the same forwarding headers; on LOGGED_PROXY_PORT the same proxy writes one access record
# per request, as the dashboard does (the same keys as the dashboard's request record, its own
# request ID included); on TLS_PORT it serves HTTP/2 over TLS 1.3 (access log off)
# with the pair make_cert wrote. DIR (default proxy) names the instance under the work directory.
start_proxy() {
  local dir="$work/${5:-proxy}"
  mkdir -p "$dir"
  local location='location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection "";
                        proxy_set_header Host $host; proxy_set_header X-Forwarded-For $remote_addr;
                        proxy_set_header X-Forwarded-Host $host; proxy_set_header X-Forwarded-Proto $scheme; }'
  local logged="" tls=""
  if [ -n "${3:-}" ]; then
    logged="server { listen 127.0.0.1:$3 backlog=4096; keepalive_requests 1000000; access_log $dir/access.log brivel;
           $location }"
  fi
  if [ -n "${4:-}" ]; then
    tls="server { listen 127.0.0.1:$4 ssl http2 backlog=4096; keepalive_requests 1000000;
           ssl_certificate $work/tls/server.crt; ssl_certificate_key $work/tls/server.key; ssl_protocols TLSv1.3;
           $location }"
  fi
  local conns=${NGINX_WORKER_CONNECTIONS:-4096}
  cat >"$dir/nginx.conf" <<CONF
worker_processes $(nproc);
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections $conns; }
http {
  access_log off;
  keepalive_timeout 300s;
  upstream backend { server 127.0.0.1:$1; keepalive 256; keepalive_requests 1000000; }
  log_format brivel escape=json '{"bytes_in":\$request_length,"bytes_out":\$body_bytes_sent,"error":"","latency_ms":\$request_time,"level":"info","method":"\$request_method","msg":"http_request","node_id":"","path":"\$uri","peer_id":"","request_id":"\$request_id","service":"dashboard","status":\$status,"ts":"\$time_iso8601"}';
  server { listen 127.0.0.1:$2 backlog=4096; keepalive_requests 1000000;
           $location }
  $logged
  $tls
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf"
}

# proxy_workers [DIR]: the worker processes of a reference proxy, comma-separated.
proxy_workers() {
  pgrep -d, -P "$(cat "$work/${1:-proxy}/nginx.pid")"
}

# make_cert: a self-signed P-256 certificate for 127.0.0.1 in $work/tls/server.{crt,key}.
make_cert() {
  mkdir -p "$work/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
    -keyout "$work/tls/server.key" -out "$work/tls/server.crt" 2>/dev/null
}

# start_dashboard BINARY PORT COORDINATOR_PORT [ARG...]: the service (plain HTTP unless ARGs
# give --tls-cert and --tls-key), logging to the work directory, with the run's challenge secret;
# waits until it answers. $! is the service's process.
start_dashboard() {
  local bin=$1 port=$2 coordinator=$3
  shift 3
  BRIVEL_WAF_CHALLENGE_SECRET=$challenge_secret BRIVEL_DASHBOARD_INSECURE_HTTP=true \
    "$bin" --coordinator-url "http://127.0.0.1:$coordinator" --listen "127.0.0.1:$port" "$@" >"$work/dashboard-$port.log" &
  for _ in $(seq 100); do
    curl -sk -o /dev/null "http://127.0.0.1:$port/healthz" && break
    curl -sk -o /dev/null "https://127.0.0.1:$port/healthz" && break
    sleep 0.1
  done
}
