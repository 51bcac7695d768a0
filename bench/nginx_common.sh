# Shared by the benches that put nginx beside the dashboard (sourced, not run): installs nginx
# and wrk when missing, makes a work directory that is cleaned up on exit, and writes and starts
# the stand-in coordinator and the reference proxy.

command -v nginx >/dev/null || { apt-get install -y -qq nginx-light >/dev/null || apt-get install -y -qq nginx >/dev/null; }
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null

work=$(mktemp -d)
mkdir -p "$work/backend" "$work/proxy"
trap 'kill $(jobs -p) 2>/dev/null; for d in backend proxy; do nginx -p "$work/$d" -c "$work/$d/nginx.conf" -s stop 2>/dev/null; done; rm -rf "$work"' EXIT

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

# start_proxy BACKEND_PORT PROXY_PORT [LOGGED_PROXY_PORT]: the reference proxy, nginx with as
# many workers as the dashboard has event loops (one per core), upstream keep-alive and the same
# forwarding headers; on LOGGED_PROXY_PORT the same proxy writes one access record per request,
# as the dashboard does.
start_proxy() {
  local location='location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection "";
                        proxy_set_header Host $host; proxy_set_header X-Forwarded-For $remote_addr;
                        proxy_set_header X-Forwarded-Host $host; proxy_set_header X-Forwarded-Proto $scheme; }'
  local logged=""
  if [ -n "${3:-}" ]; then
    logged="server { listen 127.0.0.1:$3 backlog=4096; keepalive_requests 1000000; access_log $work/proxy/access.log brivel;
           $location }"
  fi
  cat >"$work/proxy/nginx.conf" <<CONF
worker_processes $(nproc);
pid $work/proxy/nginx.pid;
error_log $work/proxy/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  upstream backend { server 127.0.0.1:$1; keepalive 256; keepalive_requests 1000000; }
  log_format brivel escape=json '{"ts":"\$time_iso8601","method":"\$request_method","path":"\$uri","status":\$status,"bytes_out":\$body_bytes_sent,"latency":\$request_time}';
  server { listen 127.0.0.1:$2 backlog=4096; keepalive_requests 1000000;
           $location }
  $logged
}
CONF
  nginx -p "$work/proxy" -c "$work/proxy/nginx.conf"
}

# start_dashboard BINARY PORT COORDINATOR_PORT: the service in plain HTTP, logging to the work
# directory, with a fixed challenge secret so that it writes no secret file; waits until it answers.
start_dashboard() {
  BRIVEL_WAF_CHALLENGE_SECRET=bench-challenge-secret-0123456789abcdef BRIVEL_DASHBOARD_INSECURE_HTTP=true \
    "$1" --coordinator-url "http://127.0.0.1:$3" --listen "127.0.0.1:$2" >"$work/dashboard-$2.log" &
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$2/healthz" && break; sleep 0.1; done
}
