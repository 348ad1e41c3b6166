#!/usr/bin/env bash
# Runs every fuzz target of a build for a short while on its seed corpus (new inputs go to a
# scratch directory, the seeds stay as they are); fails when one finds a crash, a leak or an
# input slower than 10 s.
#
#   fuzz/smoke.sh BUILD_DIR [SECONDS]        QB_JOBS targets at a time (default: 2)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$1
seconds=${2:-20}
jobs=${QB_JOBS:-2}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

run() {
  local name=$1 dir="$scratch/$1"
  mkdir -p "$dir/new" "$dir/crash"
  if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$dir/crash/" \
    "$dir/new" "$here/corpus/$name" >"$dir/log" 2>&1; then
    echo "fuzz_$name: $(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$dir/log" |
      grep -oE '[0-9]+$') runs, $(grep -oE 'cov: [0-9]+' "$dir/log" | tail -n 1)"
  else
    echo "fuzz_$name FAILED:"
    tail -n 60 "$dir/log"
    for f in "$dir"/crash/*; do
      [ -e "$f" ] && echo "input ($f):" && base64 "$f"
    done
    return 1
  fi
}
export -f run
export build seconds scratch here

targets=()
for f in "$build"/fuzz/fuzz_*; do targets+=("${f##*/fuzz_}"); done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run {}'
