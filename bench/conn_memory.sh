#!/usr/bin/env bash
# Resident memory of the server idle and while it holds 10,000 idle keep-alive connections (each
# made one request and then idles), printed as KiB per connection. Run by hand.
#
#   bench/conn_memory.sh              # the quillbook binary (cmd/app)
#   OURS=bench bench/conn_memory.sh   # the framework's stand-in server (bench/http)
#   CONNS=5000 bench/conn_memory.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build}
work="$build/bench-conn-memory"
ours=${OURS:-app}
conns=${CONNS:-10000}

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target quillbook bench_static_server >/dev/null

rm -rf "$work"
mkdir -p "$work/web" "$work/tree/cmd/app"
echo "hello" >"$work/web/bench.txt"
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
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

port=$(free_port)
server=""
if [ "$ours" = app ]; then
  ln -s "$work/web" "$work/tree/web"
  ln -s "$root/internal" "$work/tree/internal"
  {
    echo "APP_PORT=$port"
    echo "BASIC_AUTH_USER=bench"
    echo "BASIC_AUTH_PASSWORD=bench-password"
    if [ -n "${EXTRA_ENV:-}" ]; then cat "$EXTRA_ENV"; fi
  } >"$work/tree/cmd/app/.env"
  (cd "$work/tree/cmd/app" && exec "$build/cmd/app/quillbook" >"$work/app.log" 2>&1) &
  server=$!
  pids+=("$server")
  if ! wait_port "$port"; then
    echo "the quillbook binary did not start (see $work/app.log); using the stand-in" >&2
    server=""
  fi
fi
name="quillbook (cmd/app)"
if [ -z "$server" ]; then
  port=$(free_port)
  "$build/bench/http/bench_static_server" "$work/web" "$port" &
  server=$!
  pids+=("$server")
  wait_port "$port"
  name="framework stand-in (bench/http/static_server)"
fi

# Warm up the threads and the file cache, then take the idle figure.
for _ in $(seq 20); do curl -s -o /dev/null "http://127.0.0.1:$port/bench.txt" || true; done
sleep 1
idle=$(rss_kib "$server")

coproc HOLD { /usr/bin/python3 "$root/bench/http/hold_conns.py" "$port" "$conns"; }
pids+=("$HOLD_PID")
read -r ready <&"${HOLD[0]}"
[ "$ready" = ready ]
sleep 2
held=$(rss_kib "$server")
open=$(ls "/proc/$server/fd" | wc -l)

echo "$name"
echo "VmRSS idle: $idle KiB"
echo "VmRSS holding $conns idle keep-alive connections: $held KiB ($open descriptors open)"
awk -v a="$idle" -v b="$held" -v n="$conns" 'BEGIN { printf "per connection: %.2f KiB\n", (b - a) / n }'
