# Shared by the benchmark scripts under bench/ (sourced, not run).
# Expects root, build and work to be set (ours for start_ours, db_cpus optionally for start_db);
# start_db sets db_dir and the DB_* facts, start_app and start_ours set port (and app_pid,
# server_pid and server_name), start_nginx sets nginx_port and nginx_pid; measure reads
# load_cpus, load_threads, warmup and seconds. Those variables belong to the sourcing script,
# where shellcheck sees them read and set. Whatever is started here is stopped, and the database
# too, when the script exits.
# shellcheck shell=bash disable=SC2154,SC2034

pids=()
db_dir=""
configure=()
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

# build_targets TARGET...: configures $build (Ninja; $configure, an array, adds options) and builds
# TARGETs there, QB_JOBS at a time when that is set.
build_targets() {
  cmake -S "$root" -B "$build" -G Ninja "${configure[@]}" >/dev/null
  cmake --build "$build" --target "$@" ${QB_JOBS:+-j "$QB_JOBS"} >/dev/null
}

# start_db: a private MariaDB for this run in $work/db (db_dir), its log in $work/db.log, pinned
# to $db_cpus (taskset list) when that is set. Sets its connection facts (DB_HOST, DB_PID, ...).
start_db() {
  db_dir="$work/db"
  "$root/scripts/db.sh" start "$db_dir" >"$work/db.log" 2>&1
  # shellcheck disable=SC1091
  . "$db_dir/env"
  if [ -n "${db_cpus:-}" ]; then taskset -a -p -c "$db_cpus" "$DB_PID" >/dev/null; fi
}

# with_test_db COMMAND...: runs COMMAND with the QB_TEST_DB_* settings of the run's database, as
# the database benchmarks read them.
with_test_db() {
  QB_TEST_DB_HOST=$DB_HOST QB_TEST_DB_PORT=$DB_PORT QB_TEST_DB_USER=$DB_USER \
    QB_TEST_DB_PASSWORD=$DB_PASSWORD QB_TEST_DB_NAME=$DB_NAME QB_TEST_DB_ADMIN_USER=$DB_ADMIN_USER \
    QB_TEST_DB_ADMIN_PASSWORD=$DB_ADMIN_PASSWORD "$@"
}

# load_sql: runs the SQL on standard input in the run's database.
load_sql() { "$root/scripts/db.sh" sql "$db_dir"; }

# start_app DIR CPUS [SETTING...]: the quillbook binary on a free loopback port, run from DIR
# (its static files are ../../web from there) pinned to CPUS (taskset list; "" for any), with
# the settings file $work/app.env: APP_PORT, the run's database, each SETTING line, and the
# lines of the file EXTRA_ENV names when it is set. Sets port and app_pid; returns 1 when it
# does not listen (see $work/app.log).
start_app() {
  local dir=$1 cpus=$2
  shift 2
  port=$(free_port)
  {
    echo "APP_PORT=$port"
    echo "DB_DRIVER=mysql"
    printf '%s\n' "$@"
    cat "$db_dir/env"
    if [ -n "${EXTRA_ENV:-}" ]; then cat "$EXTRA_ENV"; fi
  } >"$work/app.env"
  local pin=()
  if [ -n "$cpus" ]; then pin=(taskset -c "$cpus"); fi
  (cd "$dir" && exec "${pin[@]}" "$build/cmd/app/quillbook" -config "$work/app.env" >"$work/app.log" 2>&1) &
  app_pid=$!
  pids+=("$app_pid")
  if ! wait_port "$port"; then
    echo "quillbook did not start; see $work/app.log" >&2
    return 1
  fi
}

# start_ours: serves $work/web on a free loopback port, by the quillbook binary (ours=app, on a
# database of its own) or else by the framework's stand-in server. Sets port, server_pid and
# server_name.
start_ours() {
  build_targets quillbook bench_static_server
  server_pid=""
  if [ "$ours" = app ]; then
    mkdir -p "$work/tree/cmd/app"
    ln -s "$work/web" "$work/tree/web"
    ln -s "$root/internal" "$work/tree/internal"
    start_db
    # The load comes from loopback alone: no per-address connection limit in the way.
    if start_app "$work/tree/cmd/app" "" BASIC_AUTH_USER=bench BASIC_AUTH_PASSWORD=bench-password \
      DB_MAX_OPEN_CONNS=20 HTTP_MAX_CONNS_PER_ADDRESS=65535; then
      server_pid=$app_pid
      server_name="quillbook (cmd/app)"
    else
      echo "using the stand-in" >&2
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

# measure URL CONNS [WRK_ARGS...]: one load of URL by wrk on $load_cpus with $load_threads
# threads and CONNS connections, $seconds long after $warmup seconds of warm-up (none when 0);
# prints "requests/s p99_ms". Socket errors are told on standard error, and answers other than
# 2xx too unless NON_2XX_OK is set (wrk counts 3xx answers among those). With COST_PIDS (the
# server's process ids) it also prints wrk's processor time per answer in microseconds and the
# server's sleeps (voluntary context switches of all its threads) per answer: on loopback the
# client's send runs the server's receive path, so waking a sleeping server thread is the
# client's cost.
measure() {
  local url=$1 conns=$2 out
  shift 2
  local wrk=(taskset -c "$load_cpus" wrk -t"$load_threads" -c"$conns")
  if [ "$warmup" != 0 ]; then "${wrk[@]}" -d"${warmup}s" "$@" "$url" >/dev/null; fi
  local before=0 after=0
  # shellcheck disable=SC2086 # a list of pids
  if [ -n "${COST_PIDS:-}" ]; then before=$(sleeps $COST_PIDS); fi
  out=$( { TIMEFORMAT='cpu %U %S'; time "${wrk[@]}" -d"${seconds}s" --latency "$@" "$url"; } 2>&1)
  # shellcheck disable=SC2086
  if [ -n "${COST_PIDS:-}" ]; then after=$(sleeps $COST_PIDS); fi
  local bad="Socket errors"
  if [ -z "${NON_2XX_OK:-}" ]; then bad="Non-2xx\|$bad"; fi
  if grep -q "$bad" <<<"$out"; then
    echo "errors from $url at $conns connections:" >&2
    grep "$bad" <<<"$out" >&2
  fi
  awk -v cost="${COST_PIDS:+1}" -v naps=$((after - before)) \
      '/^Requests\/sec:/ {rps = $2}
       / requests in / {n = $1}
       /^cpu / {cpu = $2 + $3}
       $1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
                    ms = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : v}
       END {printf "%s %.3f", rps, ms
            if (cost) printf " %.2f %.3f", cpu * 1e6 / n, naps / n
            printf "\n"}' <<<"$out"
}

# sleeps PID...: the voluntary context switches of all threads of the processes, summed.
sleeps() {
  local p files=()
  for p in "$@"; do files+=(/proc/"$p"/task/*/status); done
  awk '/^voluntary_ctxt_switches/ {t += $2} END {print t + 0}' "${files[@]}"
}

# median: the median of the numbers on standard input, one a line (of an even count, the mean
# of the middle two).
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# build_checkouts TARGET CHECKOUT...: sets dirs to the checkouts' absolute paths and builds
# TARGET in each one's own build/ directory (for the before/after scripts, which compare two
# checkouts at least).
build_checkouts() {
  local target=$1 d
  shift
  if [ $# -lt 2 ]; then
    echo "usage: $0 CHECKOUT CHECKOUT [CHECKOUT...]" >&2
    exit 2
  fi
  dirs=()
  for d in "$@"; do dirs+=("$(cd "$d" && pwd)"); done
  # build_targets reads root and build; these shadow the script's for the call.
  local root build
  for d in "${dirs[@]}"; do
    root=$d build=$d/build
    build_targets "$target"
  done
}

# checkout_label DIR: the checkout's short commit, with "+changes" when its files differ from it.
checkout_label() {
  echo "$(git -C "$1" rev-parse --short HEAD)$(git -C "$1" diff --quiet HEAD || echo "+changes")"
}

# turn ROUND J N: which of N checkouts goes J-th in round ROUND; the order rotates from round to
# round and reverses every other round, so no checkout always follows the same one.
turn() {
  if [ $(($1 % 2)) -eq 0 ]; then echo $((($2 + $1) % $3)); else echo $((($3 - 1 - $2 + $1) % $3)); fi
}

# start_nginx DIR MIME EXT [DIRECTIVE...]: nginx serving DIR on a free loopback port as a tuned
# static server runs (access log off, sendfile on), with files ending in EXT typed MIME and each
# DIRECTIVE ("gzip_static on;") in its server block. Uses $work/nginx.
# NGINX_WORKERS sets the worker count (default: one per processor), NGINX_CPUS the processors
# it runs on (taskset list; default: any).
start_nginx() {
  local dir=$1 mime=$2 ext=$3
  shift 3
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
$(printf '    %s\n' "$@")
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
