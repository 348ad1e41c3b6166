#!/usr/bin/env bash
# Search requests per second through the quillbook binary against the same queries run directly
# through the search library, on the same cores with the same thread count, in one run:
#  - the corpus: 10,000 generated articles in two languages (bench/search/corpus.h), loaded into a
#    private MariaDB (pinned to the load's cores, off the server's); the binary builds its index
#    at start-up (the time it takes is printed), and the rounds start once the index is ready and
#    the server has gone quiet;
#  - the server runs on SERVER_CORES cores (taskset) with its results cache off
#    (SEARCH_CACHE_ENTRIES=0), so every request searches; wrk runs on cores of its own, cycling
#    over bench/search/queries.txt (Russian queries on /search, others on /en/search);
#  - the reference: build/bench/search/search_bench on the same cores with as many threads,
#    holding its own index of the same corpus;
#  - ROUNDS rounds (default 3), each one load of the server then one of the library, so that both
#    sides of a ratio meet the same machine; the ratio printed is the median of the rounds'.
# Each round also tells the processor time a search takes on each side (the server's: all its
# threads, over the requests answered), which a busy machine moves less than the rates.
# Prints both rates with their p99 and the ratio (target >= 0.8). Run by hand.
#
# wrk keeps CONNS connections open (default: 4 per server core); on a machine shared with other
# work, more (CONNS=64) keep the server's queue from running dry while its threads wait to be
# scheduled, at the price of a longer p99.
#
#   SERVER_CORES=0-3 LOAD_CORES=4-5 bench/search_vs_library.sh [seconds (default 15)] [articles]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build}
work="$build/bench-search"
seconds=${1:-15}
articles=${2:-10000}
rounds=${ROUNDS:-3}
server_cores=${SERVER_CORES:-0-3}
load_cpus=${LOAD_CORES:-4-5}
db_cpus=$load_cpus
threads=$(taskset -c "$server_cores" nproc)
load_threads=$(taskset -c "$load_cpus" nproc)
conns=${CONNS:-$((threads * 4))}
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

# Processor time a process has used, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tick_ms=$((1000 / $(getconf CLK_TCK)))
# Ready is when the build ends; what it leaves (freeing, a last commit) is waited out: at most a
# minute for a second in which the server uses under 2% of a processor.
for _ in $(seq 60); do
  before=$(ticks "$app_pid")
  sleep 1
  [ $((($(ticks "$app_pid") - before) * tick_ms)) -lt 20 ] && break
done

# The library's side, which builds its index and then runs a round for each line it is sent.
coproc LIB { exec taskset -c "$server_cores" "$build/bench/search/search_bench" "$threads" \
  "$seconds" "$articles" stepped; }
pids+=("$LIB_PID")
lib_head=()
while IFS= read -r line <&"${LIB[0]}"; do
  [ "$line" = ready ] && break
  lib_head+=("$line")
done
[ "$line" = ready ] || { echo "search_bench did not start" >&2; exit 1; }

export QUERIES="$root/bench/search/queries.txt"
url="http://127.0.0.1:$port"
wrk_script=(-s "$root/bench/search/queries.lua")
echo "corpus: $articles generated articles; $(wc -l <"$QUERIES") lines of queries; load: $(uptime)"
echo "server start to index ready: $(awk -v a="$started" -v b="$ready" 'BEGIN { printf "%.1f", b - a }') s; server resident memory then $((rss_kib / 1024)) MiB, index files ${index_mib:-?} MiB on /dev/shm"
printf '%s\n' "${lib_head[@]}"
echo "server on cores $server_cores, wrk -t$load_threads -c$conns on $load_cpus, results cache off;" \
  "$rounds rounds of ${seconds} s after 5 s of warm-up of the server"
# The warm-up is a round of its own, so that the server's processor time is counted over the
# rounds alone.
warmup=0
seconds=5 measure "$url" "$conns" "${wrk_script[@]}" >/dev/null
: >"$work/rounds"
for r in $(seq "$rounds"); do
  before=$(ticks "$app_pid")
  read -r http_rps http_p99 < <(measure "$url" "$conns" "${wrk_script[@]}")
  used=$(($(ticks "$app_pid") - before))
  http_ms=$(awk -v t="$used" -v ms="$tick_ms" -v n="$http_rps" -v s="$seconds" \
    'BEGIN { printf "%.3f", t * ms / (n * s) }')
  echo go >&"${LIB[1]}"
  IFS= read -r lib <&"${LIB[0]}"
  read -r lib_rps lib_p99 lib_ms < <(awk '{
      for (i = 1; i <= NF; i++) { if ($i == "p99") p = $(i + 1); if ($i == "processor") c = $(i + 1) }
      print $2, p, c }' <<<"$lib")
  echo "$http_rps $lib_rps $http_ms $lib_ms" >>"$work/rounds"
  awk -v r="$r" -v a="$http_rps" -v ap="$http_p99" -v am="$http_ms" -v b="$lib_rps" -v bp="$lib_p99" \
    -v bm="$lib_ms" 'BEGIN {
      printf "round %d: http %.0f/s p99 %.2f ms, %.3f ms of processor a search; ", r, a, ap, am
      printf "library %.0f/s p99 %.2f ms, %.3f ms; ratio %.2f\n", b, bp, bm, a / b }'
done
lib_in=${LIB[1]}
exec {lib_in}>&-
echo "load: $(uptime)"
ratio=$(awk '{print $1 / $2}' "$work/rounds" | median)
cpu_ratio=$(awk '{print $4 / $3}' "$work/rounds" | median)
echo "http: $(cut -d' ' -f1 "$work/rounds" | median) searches/s, library:" \
  "$(cut -d' ' -f2 "$work/rounds" | median) searches/s (medians of the rounds)"
awk -v r="$ratio" -v c="$cpu_ratio" -v n="$rounds" 'BEGIN {
  printf "http/library: %.2f, the median of %d rounds (target >= 0.8)\n", r, n
  printf "processor time a search, library/http: %.2f (median)\n", c }'
