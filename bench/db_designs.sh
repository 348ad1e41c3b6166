#!/usr/bin/env bash
# The database benchmark of the serving designs (build/bench/db/db_designs: the client's
# non-blocking interface on one polling thread, fibers with Offload, a thread per request) on a
# private server with the database on DB_CPUS and the benchmark on BENCH_CPUS (defaults: the
# processors in halves). Arguments pass through: seconds per round and requests at once.
#
#   bench/db_designs.sh
#   QB_BENCH_ROUNDS=5 bench/db_designs.sh 10 64,1024,4096
#
# Run by hand; nothing here passes or fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build}
work="$build/bench-designs"
ncpu=$(nproc --all)
half=$((ncpu / 2))
db_cpus=${DB_CPUS:-0-$((half - 1))}
bench_cpus=${BENCH_CPUS:-$half-$((ncpu - 1))}

rm -rf "$work"
mkdir -p "$work"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target db_designs >/dev/null

db_dir="$work/db"
trap '"$root/scripts/db.sh" stop "$db_dir" >/dev/null 2>&1 || true' EXIT
"$root/scripts/db.sh" start "$db_dir" >"$work/db.log" 2>&1
# shellcheck disable=SC1091
. "$db_dir/env"
taskset -a -p -c "$db_cpus" "$DB_PID" >/dev/null

echo "database on cpus $db_cpus, benchmark on $bench_cpus"
QB_TEST_DB_HOST=$DB_HOST QB_TEST_DB_PORT=$DB_PORT QB_TEST_DB_USER=$DB_USER \
  QB_TEST_DB_PASSWORD=$DB_PASSWORD QB_TEST_DB_NAME=$DB_NAME QB_TEST_DB_ADMIN_USER=$DB_ADMIN_USER \
  QB_TEST_DB_ADMIN_PASSWORD=$DB_ADMIN_PASSWORD \
  taskset -c "$bench_cpus" "$build/bench/db/db_designs" "$@"
