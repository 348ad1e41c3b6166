#!/usr/bin/env bash
# Search requests per second through the quillbook binary against the same queries run directly
# through the search library, on the same cores with the same thread count, in one run:
#  - the corpus: 10,000 generated articles in two languages (bench/search/corpus.h), loaded into a
#    private MariaDB; the binary builds its index at start-up (the time it takes is printed);
#  - the server runs on SERVER_CORES cores (taskset) with its results cache off
#    (SEARCH_CACHE_ENTRIES=0), so every request searches; wrk runs on cores of its own, cycling
#    over bench/search/queries.txt (Russian queries on /search, others on /en/search);
#  - the reference: build/bench/search/search_bench on the same cores with as many threads.
# Prints both rates with their p99 and the ratio (target >= 0.8). Run by hand.
#
#   SERVER_CORES=0-3 LOAD_CORES=4-5 bench/search_vs_library.sh [seconds (default 15)] [articles]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build}
work="$build/bench-search"
seconds=${1:-15}
articles=${2:-10000}
server_cores=${SERVER_CORES:-0-3}
load_cores=${LOAD_CORES:-4-5}
threads=$(taskset -c "$server_cores" nproc)
load_threads=$(taskset -c "$load_cores" nproc)
# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

rm -rf "$work"
mkdir -p "$work"
build_targets quillbook search_bench corpus_sql

start_db
"$build/bench/search/corpus_sql" "$articles" | load_sql

start_app "$root/cmd/app" "$server_cores" DB_MAX_OPEN_CONNS=16 DB_MAX_IDLE_CONNS=16 \
  SEARCH_CACHE_ENTRIES=0 LOGGER_STDOUT_ENABLED=true LOGGER_STDOUT_LEVEL=info || exit 1
started=$(date +%s.%N)
until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/search?q=x")" = 200 ]; do
  sleep 0.2
done
ready=$(date +%s.%N)
rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status")
# The in-memory index is files on /dev/shm (memory, though not the process's resident set).
index_mib=$(du -smc /dev/shm/search-index-"$app_pid"-* 2>/dev/null | awk 'END {print $1}')

export QUERIES="$root/bench/search/queries.txt"
run_wrk() {
  taskset -c "$load_cores" wrk -t"$load_threads" -c$((threads * 4)) -d"$1" --latency \
    -s "$root/bench/search/queries.lua" "http://127.0.0.1:$port"
}
run_wrk 5s >/dev/null
out=$(run_wrk "${seconds}s")
if grep -q "Non-2xx" <<<"$out"; then
  echo "non-2xx answers:" >&2
  echo "$out" >&2
  exit 1
fi
http_rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
http_p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
kill "$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true

lib=$(taskset -c "$server_cores" "$build/bench/search/search_bench" "$threads" "$seconds" "$articles")
lib_rps=$(awk '/^library:/ {print $2}' <<<"$lib")

echo "corpus: $articles generated articles; $(wc -l <"$QUERIES") lines of queries; $(uptime)"
echo "server start to index ready: $(awk -v a="$started" -v b="$ready" 'BEGIN { printf "%.1f", b - a }') s; server resident memory then $((rss_kib / 1024)) MiB, index files ${index_mib:-?} MiB on /dev/shm"
echo "http:    $http_rps searches/s, p99 $http_p99 (server on cores $server_cores, wrk -t$load_threads -c$((threads * 4)) on $load_cores, results cache off)"
echo "$lib"
awk -v a="$http_rps" -v b="$lib_rps" 'BEGIN { printf "http/library: %.2f (target >= 0.8)\n", a / b }'
