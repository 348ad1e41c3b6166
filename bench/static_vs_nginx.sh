#!/usr/bin/env bash
# Static file rate of quillbook against nginx serving the same 10 KiB file on loopback:
# `wrk -t2 -c64 -d15s` after a 5-second warm-up, our server first, then nginx, in one run.
# Prints both rates, their p99 latencies and our/nginx. Run by hand; nothing here passes or fails.
#
#   bench/static_vs_nginx.sh            # the quillbook binary (cmd/app)
#   OURS=bench bench/static_vs_nginx.sh # the framework's stand-in server (bench/http)
# The binary runs on a private MariaDB started for the run (scripts/db.sh); more settings can be
# added with EXTRA_ENV=path/to/env-lines.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build}
work="$build/bench-static"
ours=${OURS:-app}
# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

rm -rf "$work"
mkdir -p "$work/web" "$work/nginx/logs" "$work/nginx/tmp"
head -c 7680 /dev/urandom | base64 -w 0 | head -c 10240 >"$work/web/bench.txt"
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

start_ours
read -r our_rps our_p99 < <(measure "http://127.0.0.1:$port/bench.txt")

start_nginx "$work/web" text/plain txt
read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port/bench.txt")

echo "10 KiB static file, wrk -t2 -c64 -d15s after 5 s warm-up, loopback"
echo "ours:  $server_name: $our_rps requests/s, p99 $our_p99"
echo "nginx: $nginx_rps requests/s, p99 $nginx_p99"
awk -v a="$our_rps" -v b="$nginx_rps" 'BEGIN { printf "ours/nginx: %.2f\n", a / b }'
