#!/usr/bin/env bash
# The article page's render (bench/render, one thread) of two or more checkouts of this tree in
# one run: a change that should cost nothing against the tree before it. Each checkout's
# render_bench is built in its own build/ directory; all run pinned to the same processor, one
# at a time, in turns that rotate and reverse from round to round. Prints each one's median time
# per render and the median of its per-round ratios to the first checkout (below 1: faster).
# Run by hand; nothing here passes or fails.
#
#   git worktree add /tmp/before HEAD~3
#   bench/render_before_after.sh /tmp/before .
#   ROUNDS=20 CPU=5 bench/render_before_after.sh /tmp/before .
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
work="$build/bench-render-before-after"
rounds=${ROUNDS:-12}
cpu=${CPU:-2}
# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

rm -rf "$work"
mkdir -p "$work"
build_checkouts render_bench "$@"

# One run of checkout $1's benchmark: nanoseconds per render, from its first single-thread row.
render_ns() {
  taskset -c "$cpu" "${dirs[$1]}/build/bench/render/render_bench" --benchmark_filter='threads:1$' \
    2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | awk '/^BM_RenderArticle/ { print $2; exit }'
}

n=${#dirs[@]}
for i in $(seq 0 $((n - 1))); do
  echo "[$i] ${dirs[$i]} at $(checkout_label "${dirs[$i]}")"
  : >"$work/ns-$i" && : >"$work/ratios-$i"
done
echo "load: $(uptime)"
echo "one thread on cpu $cpu; $rounds rounds"
for r in $(seq 0 $((rounds - 1))); do
  got=()
  for j in $(seq 0 $((n - 1))); do
    k=$(turn "$r" "$j" "$n")
    if ! got[k]=$(render_ns "$k") || [ -z "${got[k]}" ]; then
      echo "render_bench of ${dirs[$k]} printed no time per render" >&2
      exit 1
    fi
    echo "${got[k]}" >>"$work/ns-$k"
  done
  for i in $(seq 0 $((n - 1))); do
    awk -v a="${got[0]}" -v b="${got[i]}" 'BEGIN { printf "%.4f\n", b / a }' >>"$work/ratios-$i"
  done
done
for i in $(seq 0 $((n - 1))); do
  printf '[%d] %8.0f ns per render  to [0]: %.3f\n' "$i" "$(median <"$work/ns-$i")" "$(median <"$work/ratios-$i")"
  if [ -n "${VERBOSE:-}" ]; then echo "    round ratios: $(tr '\n' ' ' <"$work/ratios-$i")"; fi
done
echo "load: $(uptime)"
