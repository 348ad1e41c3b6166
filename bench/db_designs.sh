#!/usr/bin/env bash
# The database benchmark of the serving designs (build/bench/db/db_designs: the client's
# non-blocking interface on one polling thread and on one per processor, fibers with Offload, a
# thread per request) on a private server with the database on DB_CPUS and the benchmark on BENCH_CPUS (defaults: the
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
# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

rm -rf "$work"
mkdir -p "$work"
build_targets db_designs
start_db

echo "database on cpus $db_cpus, benchmark on $bench_cpus"
with_test_db taskset -c "$bench_cpus" "$build/bench/db/db_designs" "$@"
