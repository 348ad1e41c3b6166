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
ours=app
# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

rm -rf "$work"
mkdir -p "$work"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target quillbook db_bench >/dev/null

db_dir="$work/db"
"$root/scripts/db.sh" start "$db_dir" >"$work/db.log" 2>&1
bench_fixture | "$root/scripts/db.sh" sql "$db_dir"
# shellcheck disable=SC1091
. "$db_dir/env"
taskset -a -p -c "$db_cpus" "$DB_PID" >/dev/null

port=$(free_port)
{
  echo "APP_PORT=$port"
  echo "DB_DRIVER=mysql"
  echo "DB_MAX_OPEN_CONNS=16"
  echo "DB_MAX_IDLE_CONNS=16"
  echo "CACHE_DEFAULT_EXPIRATION=0s"
  echo "CACHE_CLEANUP_INTERVAL=1m"
  # Every load comes from one loopback address.
  echo "HTTP_MAX_CONNS_PER_ADDRESS=65535"
  grep '^DB_' "$db_dir/env"
} >"$work/app.env"
(cd "$root/cmd/app" &&
  exec taskset -c "$server_cpus" "$build/cmd/app/quillbook" -config "$work/app.env" >"$work/app.log" 2>&1) &
pids+=("$!")
wait_port "$port" || { echo "quillbook did not start; see $work/app.log" >&2; exit 1; }

page=/article/article-3
executed() {
  "$root/scripts/db.sh" sql "$db_dir" <<<"SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'" | awk 'NR > 1 || /Com_stmt/ {print $2}' | tail -1
}
before=$(executed)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port$page" -o /dev/null; done
per_page=$(awk -v a="$before" -v b="$(executed)" 'BEGIN { printf "%.1f", (b - a) / 100 }')

load_threads=$(taskset -c "$load_cpus" nproc)
ours_round() {
  taskset -c "$load_cpus" wrk -t"$load_threads" -c64 -d3s "http://127.0.0.1:$port$page" >/dev/null
  local out
  out=$(taskset -c "$load_cpus" wrk -t"$load_threads" -c64 -d"${seconds}s" "http://127.0.0.1:$port$page")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "errors from $page" >&2; fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
bare_round() {
  QB_TEST_DB_HOST=$DB_HOST QB_TEST_DB_PORT=$DB_PORT QB_TEST_DB_USER=$DB_USER \
    QB_TEST_DB_PASSWORD=$DB_PASSWORD QB_TEST_DB_NAME=$DB_NAME QB_TEST_DB_ADMIN_USER=$DB_ADMIN_USER \
    QB_TEST_DB_ADMIN_PASSWORD=$DB_ADMIN_PASSWORD QB_BENCH_THREADS=64 \
    taskset -c "$server_cpus" "$build/bench/db/db_bench" "$seconds" bare |
    awk '/^bare Connector\/C:/ {print $3}'
}
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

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
