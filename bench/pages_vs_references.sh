#!/usr/bin/env bash
# The article page of the quillbook binary against two references measured in the same run:
#  1. cached: our article page against nginx serving the very bytes of that page as a static
#     file;
#  2. uncached (CACHE_DEFAULT_EXPIRATION 0, every request reads the database): our page rate
#     against the bare Connector/C rate of the page's three statements at 64 threads
#     (build/bench/db/db_bench, same fixture and pool size).
# Loads are `wrk -t2 -c64 -d15s` after a 5-second warm-up on loopback, one after the other. Prints
# every rate with its p99 latency and the two ratios. Run by hand; nothing here passes or fails.
#
#   bench/pages_vs_references.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build}
work="$build/bench-pages"
ours=app
# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

rm -rf "$work"
mkdir -p "$work/nginx/web" "$work/nginx/logs" "$work/nginx/tmp"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target quillbook db_bench >/dev/null

# The database benchmark's fixture: 10 tags, 20 active articles per language with a 3000-byte
# body, each linked to three tags.
fixture() {
  local body
  body=$(head -c 3000 /dev/zero | tr '\0' x)
  for t in $(seq 1 10); do
    echo "INSERT INTO tag (id, tag, url) VALUES ($t, 'Tag $t', 'tag-$t');"
  done
  local id=0
  for lang in 1 2; do
    for i in $(seq 0 19); do
      id=$((id + 1))
      echo "INSERT INTO article (id, url, publish_time, title, image, text, preview_text," \
        "meta_keywords, meta_desc, is_active, language) VALUES ($id, 'article-$i'," \
        "'2024-01-$(printf %02d $((i + 1))) 10:00:00', 'Заголовок статьи $i', '/img/$i.png'," \
        "'$body', 'Короткий текст для списка статей', 'c++, linux', 'Описание', 1, $lang);"
      for k in 0 1 2; do
        echo "INSERT INTO article_tag VALUES ($id, $((1 + (id + k) % 10)));"
      done
    done
  done
}

db_dir="$work/db"
"$root/scripts/db.sh" start "$db_dir" >"$work/db.log" 2>&1
fixture | "$root/scripts/db.sh" sql "$db_dir"

# Starts the binary with the given cache lifetime; sets port and app_pid.
start_app() {
  port=$(free_port)
  {
    echo "APP_PORT=$port"
    echo "BASIC_AUTH_USER=bench"
    echo "BASIC_AUTH_PASSWORD=bench-password"
    echo "DB_DRIVER=mysql"
    echo "DB_MAX_OPEN_CONNS=16"
    echo "DB_MAX_IDLE_CONNS=16"
    echo "CACHE_DEFAULT_EXPIRATION=$1"
    echo "CACHE_CLEANUP_INTERVAL=1m"
    grep '^DB_' "$db_dir/env"
  } >"$work/app.env"
  (cd "$root/cmd/app" && exec "$build/cmd/app/quillbook" -config "$work/app.env" >"$work/app.log" 2>&1) &
  app_pid=$!
  pids+=("$app_pid")
  wait_port "$port" || { echo "quillbook did not start; see $work/app.log" >&2; exit 1; }
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# prints "requests/s p99"
measure() {
  local url=$1
  wrk -t2 -c64 -d5s "$url" >/dev/null
  local out
  out=$(wrk -t2 -c64 -d15s --latency "$url")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "non-2xx answers from $url" >&2
    exit 1
  fi
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(awk '$1 == "99%" {print $2}' <<<"$out")"
}

page=/article/article-3

# 1. Cached page, then nginx with the same bytes.
start_app 1h
curl -sf "http://127.0.0.1:$port$page" -o "$work/nginx/web/article.html"
read -r cached_rps cached_p99 < <(measure "http://127.0.0.1:$port$page")
stop_pid "$app_pid"

start_nginx "$work/nginx/web" text/html html
read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port/article.html")
stop_pid "$nginx_pid"

# 2. Uncached page, then the bare three statements.
start_app 0
read -r uncached_rps uncached_p99 < <(measure "http://127.0.0.1:$port$page")
stop_pid "$app_pid"

# shellcheck disable=SC1091
. "$db_dir/env"
bare_out=$(QB_TEST_DB_HOST=$DB_HOST QB_TEST_DB_PORT=$DB_PORT QB_TEST_DB_USER=$DB_USER \
  QB_TEST_DB_PASSWORD=$DB_PASSWORD QB_TEST_DB_NAME=$DB_NAME QB_TEST_DB_ADMIN_USER=$DB_ADMIN_USER \
  QB_TEST_DB_ADMIN_PASSWORD=$DB_ADMIN_PASSWORD QB_BENCH_THREADS=64 "$build/bench/db/db_bench" 15)
bare_rps=$(awk '/^bare Connector\/C:/ {print $3}' <<<"$bare_out")

echo "article page ($(wc -c <"$work/nginx/web/article.html") bytes), wrk -t2 -c64 -d15s after 5 s warm-up, loopback"
echo "cached:   quillbook $cached_rps requests/s, p99 $cached_p99"
echo "          nginx     $nginx_rps requests/s, p99 $nginx_p99 (the same bytes as a static file)"
awk -v a="$cached_rps" -v b="$nginx_rps" 'BEGIN { printf "          ours/nginx: %.2f\n", a / b }'
echo "uncached: quillbook $uncached_rps requests/s, p99 $uncached_p99 (CACHE_DEFAULT_EXPIRATION 0, 16 connections)"
echo "          bare Connector/C three statements, 64 threads, 16 connections: $bare_rps pages/s (db_bench, no latency figure)"
awk -v a="$uncached_rps" -v b="$bare_rps" 'BEGIN { printf "          ours/bare: %.2f\n", a / b }'
