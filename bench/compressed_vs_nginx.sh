#!/usr/bin/env bash
# The cached article page of the quillbook binary, compressed, against nginx serving the very
# bytes it sends as a precompressed static file (gzip_static), and the 304 answers of both:
#  1. gzip:   ours with "Accept-Encoding: gzip" against nginx's article.html.gz (the same bytes);
#  2. br:     ours with "Accept-Encoding: gzip, br" (brotli) against the same nginx run with
#             that header (nginx has no brotli here, so it sends the gzip bytes);
#  3. 304:    ours with If-None-Match of the brotli form against nginx with If-None-Match of its
#             file.
# The load generator is pinned to the first two cores (taskset), the servers to the rest; each
# pair runs in alternating rounds (ROUNDS, default 3) of `wrk -t2 -c64 -d10s` after a 3-second
# warm-up, and the medians are printed with their ratio. Run by hand; nothing passes or fails.
# Beside each rate: wrk's processor time per answer and the server's sleeps per answer (see
# measure in bench/http/common.sh): when wrk's two cores are the limit, the rate follows the
# first, and the first follows the second.
#
#   bench/compressed_vs_nginx.sh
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
  COMPRESSION=true SITE_URL=https://blog.example || exit 1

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
declare -A runs=() cpu=() naps=()
# record KIND "requests/s client_us sleeps"
record() {
  local r c s
  read -r r c s <<<"$2"
  runs[$1]+="$r "
  cpu[$1]+="$c "
  naps[$1]+="$s "
}
for r in $(seq 1 "$rounds"); do
  record ours_gz "$(rate "$ours_procs" "$url" -H "Accept-Encoding: gzip")"
  record nginx_gz "$(rate "$nginx_procs" "$nginx_url" -H "Accept-Encoding: gzip")"
  record ours_br "$(rate "$ours_procs" "$url" -H "Accept-Encoding: gzip, br")"
  record nginx_br "$(rate "$nginx_procs" "$nginx_url" -H "Accept-Encoding: gzip, br")"
  record ours_304 "$(NON_2XX_OK=1 rate "$ours_procs" "$url" -H "Accept-Encoding: gzip, br" -H "If-None-Match: $br_tag")"
  record nginx_304 "$(NON_2XX_OK=1 rate "$nginx_procs" "$nginx_url" -H "Accept-Encoding: gzip" -H "If-None-Match: $nginx_tag")"
  echo "round $r done" >&2
done

m() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | median; }
echo "article page $page: $(wc -c <"$work/nginx/web/article.html") bytes, gzip $(wc -c <"$work/nginx/web/article.html.gz") bytes"
echo "wrk -t2 -c64 -d10s after 3 s warm-up, pinned to CPUs $load_cpus, servers to $server_cpus; medians of $rounds alternating rounds"
echo "client: wrk's processor time per answer; sleeps: the server's voluntary context switches per answer"
for kind in gz br 304; do
  awk -v k="$kind" -v o="$(m "${runs[ours_$kind]}")" -v n="$(m "${runs[nginx_$kind]}")" \
    -v oc="$(m "${cpu[ours_$kind]}")" -v nc="$(m "${cpu[nginx_$kind]}")" \
    -v os="$(m "${naps[ours_$kind]}")" -v ns="$(m "${naps[nginx_$kind]}")" 'BEGIN {
      printf "%-4s quillbook %10.0f/s  nginx %10.0f/s  ratio %.2f  client us %5.2f vs %5.2f  sleeps %.3f vs %.3f\n",
        k, o, n, o / n, oc, nc, os, ns }'
done
uptime
