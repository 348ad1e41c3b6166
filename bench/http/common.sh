# Shared by the HTTP benchmarks under bench/ (sourced, not run).
# Expects root, build, work and ours to be set; start_ours serves $work/web and sets port,
# server_pid and server_name; start_nginx sets nginx_port and nginx_pid. Those variables belong to
# the sourcing script, where shellcheck sees them read and set.
# shellcheck shell=bash disable=SC2154,SC2034

pids=()
db_dir=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$db_dir" ]; then "$root/scripts/db.sh" stop "$db_dir" >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

start_ours() {
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target quillbook bench_static_server >/dev/null
  port=$(free_port)
  server_pid=""
  if [ "$ours" = app ]; then
    # The binary finds its static files at ../../web from its working directory, and needs its
    # database: a private server started for this run.
    mkdir -p "$work/tree/cmd/app"
    ln -s "$work/web" "$work/tree/web"
    ln -s "$root/internal" "$work/tree/internal"
    db_dir="$work/db"
    "$root/scripts/db.sh" start "$db_dir" >"$work/db.log" 2>&1
    {
      echo "APP_PORT=$port"
      echo "BASIC_AUTH_USER=bench"
      echo "BASIC_AUTH_PASSWORD=bench-password"
      echo "DB_DRIVER=mysql"
      echo "DB_MAX_OPEN_CONNS=20"
      # The load comes from loopback alone: no per-address connection limit in the way.
      echo "HTTP_MAX_CONNS_PER_ADDRESS=65535"
      cat "$db_dir/env"
      if [ -n "${EXTRA_ENV:-}" ]; then cat "$EXTRA_ENV"; fi
    } >"$work/tree/cmd/app/.env"
    (cd "$work/tree/cmd/app" && exec "$build/cmd/app/quillbook" >"$work/app.log" 2>&1) &
    server_pid=$!
    pids+=("$server_pid")
    server_name="quillbook (cmd/app)"
    if ! wait_port "$port"; then
      echo "the quillbook binary did not start (see $work/app.log); using the stand-in" >&2
      server_pid=""
    fi
  fi
  if [ -z "$server_pid" ]; then
    port=$(free_port)
    "$build/bench/http/bench_static_server" "$work/web" "$port" &
    server_pid=$!
    pids+=("$server_pid")
    wait_port "$port"
    server_name="framework stand-in (bench/http/static_server)"
  fi
}

# start_nginx DIR MIME EXT: nginx serving DIR on a free loopback port as a tuned static server
# runs (access log off, sendfile on), with files ending in EXT typed MIME. Uses $work/nginx.
# NGINX_WORKERS sets the worker count (default: one per processor), NGINX_CPUS the processors
# it runs on (taskset list; default: any).
start_nginx() {
  local dir=$1 mime=$2 ext=$3
  mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
  nginx_port=$(free_port)
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-auto};
worker_rlimit_nofile 65536;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { $mime $ext; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $dir;
  }
}
CONF
  local pin=()
  if [ -n "${NGINX_CPUS:-}" ]; then pin=(taskset -c "$NGINX_CPUS"); fi
  "${pin[@]}" /usr/sbin/nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$nginx_port"
}

# bench_fixture: SQL for the page benchmarks' content (the database benchmark's fixture): 10
# tags, 20 active articles per language with a 3000-byte body, each linked to three tags and
# to its namesake in the other language as its translation.
bench_fixture() {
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
  for i in $(seq 1 20); do
    echo "INSERT INTO article_translation (article_id, translation_id) VALUES ($i, $((i + 20)))," \
      "($((i + 20)), $i);"
  done
}
