#!/usr/bin/env bash
# The quillbook binary against nginx serving the same bytes, in one run: the cached article page
# (nginx serves that page's bytes as a static file) and a 10 KiB static file, each at 64 and at
# 1,024 keep-alive connections. Rounds alternate ours and nginx (who goes first alternates too);
# the figures are the medians of the rounds. Prints requests/s and p99 of both, and our rate over
# nginx's and our p99 over nginx's. Run by hand; nothing here passes or fails.
#
#   bench/serving_vs_nginx.sh
#   ROUNDS=5 SECONDS_PER_ROUND=15 bench/serving_vs_nginx.sh
#
# Both servers run on SERVER_CPUS (default: the first half of the processors) with as many
# threads (nginx: workers) as those processors; wrk runs pinned to LOAD_CPUS (default: the other
# half) with one thread per processor. The binary's database is a private server started for
# the run (scripts/db.sh). EXTRA_ENV=file adds settings lines; other environment passes through.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build}
work="$build/bench-serving"
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_ROUND:-10}
warmup=${WARMUP_SECONDS:-3}
ncpu=$(nproc --all)
half=$((ncpu / 2))
server_cpus=${SERVER_CPUS:-0-$((half - 1))}
load_cpus=${LOAD_CPUS:-$half-$((ncpu - 1))}
# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

count_cpus() { taskset -c "$1" nproc; }
server_threads=$(count_cpus "$server_cpus")
load_threads=$(count_cpus "$load_cpus")

rm -rf "$work"
mkdir -p "$work/nginx/web" "$work/nginx/logs" "$work/nginx/tmp"
build_targets quillbook
ulimit -n "$(ulimit -Hn)"

start_db
bench_fixture | load_sql

# The binary, its static files in a tree of its own (../../web from cmd/app).
mkdir -p "$work/tree/cmd/app" "$work/tree/web"
ln -s "$root/internal" "$work/tree/internal"
head -c 7680 /dev/urandom | base64 -w 0 | head -c 10240 >"$work/tree/web/bench.txt"
# Every load comes from one loopback address.
start_app "$work/tree/cmd/app" "$server_cpus" BASIC_AUTH_USER=bench BASIC_AUTH_PASSWORD=bench-password \
  DB_MAX_OPEN_CONNS=16 DB_MAX_IDLE_CONNS=16 CACHE_DEFAULT_EXPIRATION=1h CACHE_CLEANUP_INTERVAL=1m \
  HTTP_MAX_CONNS_PER_ADDRESS=65535 || exit 1

page=/article/article-3
curl -sf "http://127.0.0.1:$port$page" -o "$work/nginx/web/article.html"
cp "$work/tree/web/bench.txt" "$work/nginx/web/bench.txt"
NGINX_WORKERS=$server_threads NGINX_CPUS=$server_cpus start_nginx "$work/nginx/web" text/html html

echo "load: $(uptime)"
echo "servers on cpus $server_cpus ($server_threads threads / nginx workers), wrk on cpus $load_cpus" \
  "(-t$load_threads), $rounds rounds of ${seconds} s after ${warmup} s warm-up, loopback"
printf '%-22s %6s  %12s %9s  %12s %9s  %10s %10s\n' load conns "ours req/s" "ours p99" \
  "nginx req/s" "nginx p99" "rate ratio" "p99 ratio"
for load in page static; do
  if [ "$load" = page ]; then
    our_url="http://127.0.0.1:$port$page"
    nginx_url="http://127.0.0.1:$nginx_port/article.html"
    name="cached article page"
  else
    our_url="http://127.0.0.1:$port/bench.txt"
    nginx_url="http://127.0.0.1:$nginx_port/bench.txt"
    name="10 KiB static file"
  fi
  for conns in 64 1024; do
    : >"$work/rounds-ours" && : >"$work/rounds-nginx"
    for r in $(seq "$rounds"); do
      if [ $((r % 2)) -eq 1 ]; then
        measure "$our_url" "$conns" >>"$work/rounds-ours"
        measure "$nginx_url" "$conns" >>"$work/rounds-nginx"
      else
        measure "$nginx_url" "$conns" >>"$work/rounds-nginx"
        measure "$our_url" "$conns" >>"$work/rounds-ours"
      fi
    done
    o_rps=$(cut -d' ' -f1 "$work/rounds-ours" | median)
    o_p99=$(cut -d' ' -f2 "$work/rounds-ours" | median)
    n_rps=$(cut -d' ' -f1 "$work/rounds-nginx" | median)
    n_p99=$(cut -d' ' -f2 "$work/rounds-nginx" | median)
    awk -v name="$name" -v c="$conns" -v orps="$o_rps" -v op="$o_p99" -v nrps="$n_rps" -v np="$n_p99" \
      'BEGIN { printf "%-22s %6d  %12.0f %7.2fms  %12.0f %7.2fms  %10.2f %10.2f\n",
               name, c, orps, op, nrps, np, orps / nrps, op / np }'
    if [ -n "${VERBOSE:-}" ]; then
      echo "  rounds ours:  $(tr '\n' ';' <"$work/rounds-ours")"
      echo "  rounds nginx: $(tr '\n' ';' <"$work/rounds-nginx")"
    fi
  done
done
echo "load: $(uptime)"
echo "targets: rate ratio >= 1.0, p99 ratio <= 2.0 in each row"
