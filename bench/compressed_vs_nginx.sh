#!/usr/bin/env bash
# The cached article page of the quillbook binary, compressed, against nginx serving the very
# bytes it sends as a precompressed static file (gzip_static), and the 304 answers of both:
#  1. gzip:   ours with "Accept-Encoding: gzip" against nginx's article.html.gz (the same bytes);
#  2. br:     ours with "Accept-Encoding: gzip, br" (brotli) against the same nginx run with
#             that header (nginx has no brotli here, so it sends the gzip bytes);
#  3. 304:    ours with If-None-Match of the brotli form against nginx with If-None-Match of its
#             file.
# The load generator is pinned to the first two cores (taskset), the servers to the rest; each
# pair runs in rounds (ROUNDS, default 3; who goes first alternates) of `wrk -t2 -c64 -d10s`
# after a 3-second warm-up; the medians are printed with the median of the rounds' ratios. Run
# by hand; nothing passes or fails.
# Beside each rate: wrk's processor time per answer and the server's sleeps per answer (see
# measure in bench/http/common.sh): when wrk's two cores are the limit, the rate follows the
# first, and the first follows the second. Ours runs with the run command's serving settings:
# COMPRESSION=true and HTTP_IDLE_SPIN=1ms (IDLE_SPIN sets another; IDLE_SPIN=0 turns it off).
#
#   bench/compressed_vs_nginx.sh
#   IDLE_SPIN=0 bench/compressed_vs_nginx.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build}
work="$build/bench-compressed"
rounds=${ROUNDS:-3}
# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

cores=$(nproc)
load_cpus=0-1
server_cpus=2-$((cores - 1))
load_threads=2
warmup=3
seconds=10

rm -rf "$work"
mkdir -p "$work/nginx/web" "$work/nginx/logs" "$work/nginx/tmp"
build_targets quillbook
start_db
load_sql <"$root/db/demo.sql"
load_sql <"$root/db/demo_translations.sql"
start_app "$root/cmd/app" "$server_cpus" BASIC_AUTH_USER=bench BASIC_AUTH_PASSWORD=bench-password \
  DB_MAX_OPEN_CONNS=16 DB_MAX_IDLE_CONNS=16 CACHE_DEFAULT_EXPIRATION=1h CACHE_CLEANUP_INTERVAL=1m \
  COMPRESSION=true SITE_URL=https://blog.example "HTTP_IDLE_SPIN=${IDLE_SPIN:-1ms}" || exit 1

page=/en/article/systemd-timers
url="http://127.0.0.1:$port$page"
curl -sf -H "Accept-Encoding: gzip" "$url" -o "$work/nginx/web/article.html.gz"
gzip -dc "$work/nginx/web/article.html.gz" >"$work/nginx/web/article.html"
br_tag=$(curl -sfI -H "Accept-Encoding: gzip, br" "$url" | tr -d '\r' | awk -F': ' 'tolower($1) == "etag" {print $2}')

# nginx's tuned static configuration (bench/http/common.sh), pinned like ours, with gzip_static.
NGINX_CPUS=$server_cpus start_nginx "$work/nginx/web" text/html html "gzip_static on;"
nginx_url="http://127.0.0.1:$nginx_port/article.html"
nginx_tag=$(curl -sfI -H "Accept-Encoding: gzip" "$nginx_url" | tr -d '\r' | awk -F': ' 'tolower($1) == "etag" {print $2}')
if ! curl -sf -H "Accept-Encoding: gzip" "$nginx_url" | cmp -s - "$work/nginx/web/article.html.gz"; then
  echo "nginx does not send the precompressed bytes" >&2
  exit 1
fi

# rate PIDS URL [WRK_ARGS...]: "requests/s client_us sleeps" of one load at 64 connections on
# the server whose processes PIDS names.
rate() {
  local procs=$1 url=$2
  shift 2
  COST_PIDS=$procs measure "$url" 64 "$@" | cut -d' ' -f1,3,4
}

ours_procs=$app_pid
nginx_procs=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
declare -A runs=() cpu=() naps=() ratios=()
# record KIND "requests/s client_us sleeps"
record() {
  local r c s
  read -r r c s <<<"$2"
  runs[$1]+="$r "
  cpu[$1]+="$c "
  naps[$1]+="$s "
}
# pair KIND ROUND: one load of ours and one of nginx's, who goes first alternating by round, and
# their ratio: on a shared machine the neighbours' load drifts within a run, and two loads close
# in time see the same drift.
pair() {
  local kind=$1 round=$2 o n
  local -a ours_args nginx_args
  case $kind in
    gz) ours_args=(-H "Accept-Encoding: gzip") nginx_args=(-H "Accept-Encoding: gzip") ;;
    br) ours_args=(-H "Accept-Encoding: gzip, br") nginx_args=(-H "Accept-Encoding: gzip, br") ;;
    304)
      ours_args=(-H "Accept-Encoding: gzip, br" -H "If-None-Match: $br_tag")
      nginx_args=(-H "Accept-Encoding: gzip" -H "If-None-Match: $nginx_tag")
      ;;
  esac
  if [ $((round % 2)) -eq 1 ]; then
    o=$(NON_2XX_OK=1 rate "$ours_procs" "$url" "${ours_args[@]}")
    n=$(NON_2XX_OK=1 rate "$nginx_procs" "$nginx_url" "${nginx_args[@]}")
  else
    n=$(NON_2XX_OK=1 rate "$nginx_procs" "$nginx_url" "${nginx_args[@]}")
    o=$(NON_2XX_OK=1 rate "$ours_procs" "$url" "${ours_args[@]}")
  fi
  record "ours_$kind" "$o"
  record "nginx_$kind" "$n"
  ratios[$kind]+="$(awk -v o="${o%% *}" -v n="${n%% *}" 'BEGIN { printf "%.3f", o / n }') "
}
for r in $(seq 1 "$rounds"); do
  for kind in gz br 304; do pair "$kind" "$r"; done
  echo "round $r done" >&2
done

m() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | median; }
echo "article page $page: $(wc -c <"$work/nginx/web/article.html") bytes, gzip $(wc -c <"$work/nginx/web/article.html.gz") bytes"
echo "wrk -t2 -c64 -d10s after 3 s warm-up, pinned to CPUs $load_cpus, servers to $server_cpus; $rounds rounds"
echo "ours with HTTP_IDLE_SPIN=${IDLE_SPIN:-1ms}"
echo "rates: medians of the rounds; ratio: the median of the rounds' ratios (each round's pair ran back to back)"
echo "client: wrk's processor time per answer; sleeps: the server's voluntary context switches per answer"
for kind in gz br 304; do
  awk -v k="$kind" -v o="$(m "${runs[ours_$kind]}")" -v n="$(m "${runs[nginx_$kind]}")" \
    -v q="$(m "${ratios[$kind]}")" \
    -v oc="$(m "${cpu[ours_$kind]}")" -v nc="$(m "${cpu[nginx_$kind]}")" \
    -v os="$(m "${naps[ours_$kind]}")" -v ns="$(m "${naps[nginx_$kind]}")" 'BEGIN {
      printf "%-4s quillbook %10.0f/s  nginx %10.0f/s  ratio %.2f  client us %5.2f vs %5.2f  sleeps %.3f vs %.3f\n",
        k, o, n, q, oc, nc, os, ns }'
  echo "     round ratios: ${ratios[$kind]}"
done
uptime
