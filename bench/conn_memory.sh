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
# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

rm -rf "$work"
mkdir -p "$work/web"
echo "hello" >"$work/web/bench.txt"
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

start_ours
server=$server_pid
name=$server_name

# Warm up the threads and the file cache, then take the idle figure.
wrk -t1 -c4 -d1s "http://127.0.0.1:$port/bench.txt" >/dev/null
sleep 1
idle=$(rss_kib "$server")

coproc HOLD { /usr/bin/python3 "$root/bench/http/hold_conns.py" "$port" "$conns"; }
pids+=("$HOLD_PID")
read -r ready <&"${HOLD[0]}"
[ "$ready" = ready ]
sleep 2
held=$(rss_kib "$server")
open=$(find "/proc/$server/fd" -mindepth 1 -maxdepth 1 | wc -l)

echo "$name"
echo "VmRSS idle: $idle KiB"
echo "VmRSS holding $conns idle keep-alive connections: $held KiB ($open descriptors open)"
awk -v a="$idle" -v b="$held" -v n="$conns" 'BEGIN { printf "per connection: %.2f KiB\n", (b - a) / n }'
