#!/usr/bin/env bash
# Static file rate of quillbook against nginx serving the same 10 KiB file on loopback:
# `wrk -t2 -c64 -d15s` after a 5-second warm-up, our server first, then nginx, in one run.
# Prints both rates, their p99 latencies and our/nginx. Run by hand; nothing here passes or fails.
#
#   bench/static_vs_nginx.sh            # the quillbook binary (cmd/app)
#   OURS=bench bench/static_vs_nginx.sh # the framework's stand-in server (bench/http)
# Settings the binary needs beyond the port can be added with EXTRA_ENV=path/to/env-lines.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build}
work="$build/bench-static"
ours=${OURS:-app}

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target quillbook bench_static_server >/dev/null

rm -rf "$work"
mkdir -p "$work/web" "$work/tree/cmd/app" "$work/nginx/logs" "$work/nginx/tmp"
head -c 7680 /dev/urandom | base64 -w 0 | head -c 10240 >"$work/web/bench.txt"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
# prints "requests/s p99"
measure() {
  local url=$1
  wrk -t2 -c64 -d5s "$url" >/dev/null
  local out
  out=$(wrk -t2 -c64 -d15s --latency "$url")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "non-2xx answers from $url" >&2
    exit 1
  fi
  echo "$rps $p99"
}

port=$(free_port)
started=""
if [ "$ours" = app ]; then
  # The binary finds its static files at ../../web from its working directory.
  ln -s "$work/web" "$work/tree/web"
  ln -s "$root/internal" "$work/tree/internal"
  {
    echo "APP_PORT=$port"
    echo "BASIC_AUTH_USER=bench"
    echo "BASIC_AUTH_PASSWORD=bench-password"
    if [ -n "${EXTRA_ENV:-}" ]; then cat "$EXTRA_ENV"; fi
  } >"$work/tree/cmd/app/.env"
  (cd "$work/tree/cmd/app" && exec "$build/cmd/app/quillbook" >"$work/app.log" 2>&1) &
  pids+=($!)
  if wait_port "$port"; then
    started="quillbook (cmd/app)"
  else
    echo "the quillbook binary did not start (see $work/app.log); using the stand-in" >&2
  fi
fi
if [ -z "$started" ]; then
  port=$(free_port)
  "$build/bench/http/bench_static_server" "$work/web" "$port" &
  pids+=($!)
  wait_port "$port"
  started="framework stand-in (bench/http/static_server)"
fi
read -r our_rps our_p99 < <(measure "http://127.0.0.1:$port/bench.txt")

nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { text/plain txt; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/web;
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"
read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port/bench.txt")

echo "10 KiB static file, wrk -t2 -c64 -d15s after 5 s warm-up, loopback"
echo "ours:  $started: $our_rps requests/s, p99 $our_p99"
echo "nginx: $nginx_rps requests/s, p99 $nginx_p99"
awk -v a="$our_rps" -v b="$nginx_rps" 'BEGIN { printf "ours/nginx: %.2f\n", a / b }'
