#!/usr/bin/env bash
# The cached article page of two or more checkouts of this tree in one run: a change that should
# cost nothing (a restructuring, a shared helper) against the tree before it. Each checkout's
# quillbook is built in its own build/ directory; all run on the same database and processors,
# each with its own templates and static files, and wrk loads one at a time, in turns that
# rotate and reverse from round to round. Prints each one's median requests/s and p99 and the
# median of its per-round ratios to the first checkout (a round's loads run back to back, so a
# shared machine's drift touches them alike). Run by hand; nothing here passes or fails.
#
#   git worktree add /tmp/before HEAD~3
#   bench/page_before_after.sh /tmp/before .
#   ROUNDS=16 SECONDS_PER_ROUND=4 CONNS="64 1024" bench/page_before_after.sh /tmp/before .
#
# Servers run on SERVER_CPUS (default: the first half of the processors), wrk on LOAD_CPUS (the
# other half) with one thread per processor.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
work="$build/bench-before-after"
rounds=${ROUNDS:-10}
seconds=${SECONDS_PER_ROUND:-5}
warmup=${WARMUP_SECONDS:-1}
ncpu=$(nproc --all)
half=$((ncpu / 2))
server_cpus=${SERVER_CPUS:-0-$((half - 1))}
load_cpus=${LOAD_CPUS:-$half-$((ncpu - 1))}
# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"
load_threads=$(taskset -c "$load_cpus" nproc)

rm -rf "$work"
mkdir -p "$work"
ulimit -n "$(ulimit -Hn)"
build_checkouts quillbook "$@"

start_db
bench_fixture | load_sql

page=/article/article-3
ports=()
n=${#dirs[@]}
for i in $(seq 0 $((n - 1))); do
  d=${dirs[$i]}
  mkdir -p "$work/tree-$i/cmd/app"
  ln -s "$d/web" "$work/tree-$i/web"
  ln -s "$d/internal" "$work/tree-$i/internal"
  build=$d/build
  start_app "$work/tree-$i/cmd/app" "$server_cpus" BASIC_AUTH_USER=bench \
    BASIC_AUTH_PASSWORD=bench-password DB_MAX_OPEN_CONNS=16 DB_MAX_IDLE_CONNS=16 \
    CACHE_DEFAULT_EXPIRATION=1h CACHE_CLEANUP_INTERVAL=1m HTTP_MAX_CONNS_PER_ADDRESS=65535 || exit 1
  ports+=("$port")
  echo "[$i] ${dirs[$i]} at $(checkout_label "$d"): $(curl -sf "http://127.0.0.1:$port$page" | wc -c) bytes"
done

echo "load: $(uptime)"
echo "servers on cpus $server_cpus, wrk on $load_cpus (-t$load_threads); $rounds rounds of ${seconds} s" \
  "after ${warmup} s warm-up each, loopback"
for conns in ${CONNS:-64 1024}; do
  for i in $(seq 0 $((n - 1))); do : >"$work/rates-$i-$conns" && : >"$work/ratios-$i-$conns"; done
  for r in $(seq 0 $((rounds - 1))); do
    got=()
    for j in $(seq 0 $((n - 1))); do
      k=$(turn "$r" "$j" "$n")
      got[k]=$(measure "http://127.0.0.1:${ports[$k]}$page" "$conns")
      echo "${got[k]}" >>"$work/rates-$k-$conns"
    done
    for i in $(seq 0 $((n - 1))); do
      awk -v a="${got[0]}" -v b="${got[i]}" \
        'BEGIN { split(a, x, " "); split(b, y, " "); printf "%.4f %.4f\n", y[1] / x[1], y[2] / x[2] }' \
        >>"$work/ratios-$i-$conns"
    done
  done
  for i in $(seq 0 $((n - 1))); do
    printf '[%d] %5d conns  %10.0f req/s  p99 %7.2f ms  to [0]: rate %.3f  p99 %.3f\n' "$i" "$conns" \
      "$(cut -d' ' -f1 "$work/rates-$i-$conns" | median)" "$(cut -d' ' -f2 "$work/rates-$i-$conns" | median)" \
      "$(cut -d' ' -f1 "$work/ratios-$i-$conns" | median)" "$(cut -d' ' -f2 "$work/ratios-$i-$conns" | median)"
    if [ -n "${VERBOSE:-}" ]; then echo "    round ratios: $(cut -d' ' -f1 "$work/ratios-$i-$conns" | tr '\n' ' ')"; fi
  done
done
echo "load: $(uptime)"
