#!/usr/bin/env bash
# The uncached article page (CACHE_DEFAULT_EXPIRATION=0s: every request runs the page's
# statements) against the bare Connector/C rate of the same statements on the same pool size
# (build/bench/db/db_bench bare: 64 threads, 16 connections, the same fixture), in alternating
# rounds; prints the medians and ours/bare (target >= 0.9), with the statements one page ran.
#
#   bench/uncached_vs_connector.sh
#   ROUNDS=5 SECONDS_PER_ROUND=15 bench/uncached_vs_connector.sh
#
# The database server runs on DB_CPUS, our binary and db_bench on SERVER_CPUS, wrk on LOAD_CPUS
# (defaults: the processors in three parts). Run by hand; nothing here passes or fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build}
work="$build/bench-uncached"
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_ROUND:-10}
ncpu=$(nproc --all)
third=$((ncpu / 3))
db_cpus=${DB_CPUS:-0-$((third - 1))}
server_cpus=${SERVER_CPUS:-$third-$((2 * third - 1))}
load_cpus=${LOAD_CPUS:-$((2 * third))-$((ncpu - 1))}
warmup=3
# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

rm -rf "$work"
mkdir -p "$work"
build_targets quillbook db_bench

start_db
bench_fixture | load_sql

# Every load comes from one loopback address.
start_app "$root/cmd/app" "$server_cpus" DB_MAX_OPEN_CONNS=16 DB_MAX_IDLE_CONNS=16 \
  CACHE_DEFAULT_EXPIRATION=0s CACHE_CLEANUP_INTERVAL=1m HTTP_MAX_CONNS_PER_ADDRESS=65535 || exit 1

page=/article/article-3
executed() {
  "$root/scripts/db.sh" sql "$db_dir" <<<"SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'" | awk 'NR > 1 || /Com_stmt/ {print $2}' | tail -1
}
before=$(executed)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port$page" -o /dev/null; done
per_page=$(awk -v a="$before" -v b="$(executed)" 'BEGIN { printf "%.1f", (b - a) / 100 }')

load_threads=$(taskset -c "$load_cpus" nproc)
ours_round() { measure "http://127.0.0.1:$port$page" 64 | cut -d' ' -f1; }
bare_round() {
  QB_BENCH_THREADS=64 with_test_db taskset -c "$server_cpus" "$build/bench/db/db_bench" "$seconds" bare |
    awk '/^bare Connector\/C:/ {print $3}'
}

echo "load: $(uptime)"
: >"$work/ours" && : >"$work/bare"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then
    ours_round >>"$work/ours" && bare_round >>"$work/bare"
  else
    bare_round >>"$work/bare" && ours_round >>"$work/ours"
  fi
done
o=$(median <"$work/ours")
b=$(median <"$work/bare")
echo "uncached article page, $rounds alternating rounds of ${seconds} s; database on cpus $db_cpus," \
  "binary and db_bench on $server_cpus, wrk -c64 on $load_cpus"
echo "statements per page: $per_page (db_bench's bare page runs 5)"
echo "ours:  $o pages/s (rounds: $(tr '\n' ' ' <"$work/ours"))"
echo "bare:  $b pages/s (rounds: $(tr '\n' ' ' <"$work/bare"))"
awk -v a="$o" -v b="$b" 'BEGIN { printf "ours/bare: %.2f (target >= 0.9)\n", a / b }'
echo "load: $(uptime)"
