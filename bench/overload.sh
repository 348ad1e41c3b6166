#!/usr/bin/env bash
# 10,000 concurrent uncached requests on a pool of 20 connections: every connection is opened
# first, then each sends one request for an uncached article page (CACHE_DEFAULT_EXPIRATION=0s)
# at once. Every request must be answered, 200 or 503 (MAX_WAITING_REQUESTS, default 1024, wait;
# the rest are refused at once). Prints the statuses, the resident memory and thread count of
# the binary idle, holding the connections and at the peak, and what each waiting request cost.
#
#   bench/overload.sh
#   COUNT=20000 MAX_WAITING=2048 bench/overload.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build}
work="$build/bench-overload"
count=${COUNT:-10000}
waiting=${MAX_WAITING:-1024}
# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

ulimit -n "$(ulimit -Hn)"
rm -rf "$work"
mkdir -p "$work"
build_targets quillbook
start_db
bench_fixture | load_sql
# Every load comes from one loopback address.
start_app "$root/cmd/app" "" DB_MAX_OPEN_CONNS=20 DB_MAX_IDLE_CONNS=20 CACHE_DEFAULT_EXPIRATION=0s \
  CACHE_CLEANUP_INTERVAL=1m "MAX_WAITING_REQUESTS=$waiting" HTTP_MAX_CONNS_PER_ADDRESS=65535 || exit 1
server=$app_pid
# Warm: the pool's connections open, the templates read.
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/article/article-3" -o /dev/null; done

echo "load: $(uptime)"
out=$(/usr/bin/python3 "$root/bench/http/burst.py" "$port" "$server" "$count" /article/article-3)
echo "$out"
# Sets rss_idle_kib, rss_open_kib, rss_peak_kib and threads_idle, threads_open, threads_peak.
eval "$(grep -E '^(rss_|threads_)' <<<"$out" | tr ' ' '\n')"
answered=$(awk -F= '/^answered=/ {print $2}' <<<"$out")
echo "$count requests at once, pool of 20, MAX_WAITING_REQUESTS=$waiting: $answered answered 200 or 503"
# shellcheck disable=SC2154  # set by the eval above
awk -v o="$rss_open_kib" -v i="$rss_idle_kib" -v p="$rss_peak_kib" -v c="$count" -v w="$waiting" 'BEGIN {
  printf "memory: idle %d KiB, %d connections open %d KiB (%.2f KiB each), peak %d KiB (%.1f KiB more, %.1f KiB per waiting request at %d waiting)\n",
    i, c, o, (o - i) / c, p, p - o, (p - o) / w, w }'
# shellcheck disable=SC2154  # set by the eval above
echo "threads: idle $threads_idle, connections open $threads_open, peak $threads_peak"
echo "load: $(uptime)"
