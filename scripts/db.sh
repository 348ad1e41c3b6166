#!/usr/bin/env bash
# A private MariaDB server for running and testing quillbook: its own data directory, unix
# socket and loopback port under one directory, never a system service or a fixed port.
#
#   scripts/db.sh start DIR     start the server (creating it on first use: data directory,
#                               database, application user with a random password, schema and
#                               seed), apply the migrations it lacks (scripts/migrate.sh) and
#                               write the connection facts to DIR/env
#   scripts/db.sh stop DIR      stop the server started in DIR, by its pid
#   scripts/db.sh author DIR NAME HASH
#                               create the author NAME or set its password hash to HASH
#   scripts/db.sh sql DIR       run SQL from standard input as the server's root
#   scripts/db.sh blog DIR HASHPW SETTINGS
#                               for the run command: start the server (kept between runs), load
#                               db/demo.sql once if it exists, set the author's password on
#                               the first start or when $QB_ADMIN_PASSWORD is given
#                               ($QB_ADMIN_USER, default "admin"; $QB_ADMIN_PASSWORD, or a new
#                               random one) hashed by the HASHPW tool, write the DB_* settings
#                               into the SETTINGS file and print the sign-in
#
# DIR/env is a shell file with DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME (the application
# login), DB_ADMIN_USER and DB_ADMIN_PASSWORD (a login that may create databases), DB_SOCKET and
# DB_PID. A restarted server keeps its port while that port is free.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/mariadb_lib.sh
. "$root/scripts/mariadb_lib.sh"

usage() {
  sed -n '2,24p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

server_running() { pid_running "$1/mysqld.pid"; }

root_sql() {
  local dir=$1
  shift
  mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot "$@"
}

wait_ready() {
  local dir=$1 pid=$2
  wait_for "$pid" "$dir/error.log" 30 "the server" \
    mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot ping
}

write_env() {
  local dir=$1 port=$2
  umask 077
  {
    env_lines "$dir" "$port"
    echo "DB_SOCKET=$dir/mysqld.sock"
    echo "DB_PID=$(cat "$dir/mysqld.pid")"
  } >"$dir/env"
}

# Applies the migrations the server's database lacks; says what it applied on standard error.
migrate() {
  local dir=$1
  "$root/scripts/migrate.sh" --quiet --no-defaults --socket="$dir/mysqld.sock" -uroot \
    "$db_name" >&2
}

load_sql() {
  local dir=$1 file=$2
  load_schema_file "$file" | root_sql "$dir" "$db_name"
}

start() {
  local dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 700 "$dir"
  if server_running "$dir"; then
    migrate "$dir"
    return 0
  fi
  # A temporary directory of its own: servers bootstrapping at once in a shared /tmp crash now
  # and then (Aria temporary tables of the system-table scripts).
  mkdir -p "$dir/tmp"
  local fresh=0
  # A temporary directory of its own: servers started side by side never meet in /tmp.
  mkdir -p "$dir/tmp"
  if [ ! -d "$dir/data/mysql" ]; then
    fresh=1
    rm -rf "$dir/data"
    mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --user="$run_user" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 || {
      cat "$dir/install.log" >&2
      return 1
    }
  fi
  local port=""
  if [ -f "$dir/port" ] && port_free "$(cat "$dir/port")"; then
    port=$(cat "$dir/port")
  fi
  for attempt in 1 2 3; do
    [ -n "$port" ] || port=$(free_port)
    echo "$port" >"$dir/port"
    mariadbd --no-defaults --user="$run_user" --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --socket="$dir/mysqld.sock" --port="$port" --bind-address=127.0.0.1 \
      --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" --skip-name-resolve \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
      --max-connections=400 --innodb-buffer-pool-size=128M \
      >/dev/null 2>&1 &
    local pid=$!
    if wait_ready "$dir" "$pid"; then
      echo "$pid" >"$dir/mysqld.pid"
      break
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    port=""
    if [ "$attempt" = 3 ]; then return 1; fi
  done
  if [ "$fresh" = 1 ]; then
    (
      umask 077
      printf 'app_password=%s\nadmin_password=%s\n' "$(random_secret)" "$(random_secret)" >"$dir/secrets"
    )
    blog_database_sql "$dir" | root_sql "$dir"
    load_sql "$dir" "$root/db/schema.sql"
    load_sql "$dir" "$root/db/seed.sql"
  fi
  migrate "$dir"
  write_env "$dir" "$port"
}

stop() { stop_pid "$1/mysqld.pid"; }

author() {
  local dir=$1 name=$2 hash=$3
  case "$name$hash" in *"'"* | *\\*) echo "db.sh: quote in author name or hash" >&2; return 1 ;; esac
  root_sql "$dir" "$db_name" <<SQL
SET SESSION sql_mode='ANSI_QUOTES,STRICT_TRANS_TABLES';
SET time_zone='+00:00';
INSERT INTO "user" (username, password) VALUES ('$name', '$hash')
  ON DUPLICATE KEY UPDATE password = VALUES(password), updated_at = NOW();
SQL
}

# Sets KEY=VALUE in a settings file, replacing an earlier line of that key.
set_setting() {
  local file=$1 key=$2 value=$3
  touch "$file"
  local tmp
  tmp=$(mktemp "$file.XXXXXX")
  grep -v "^$key=" "$file" >"$tmp" || true
  printf '%s=%s\n' "$key" "$value" >>"$tmp"
  mv "$tmp" "$file"
}

blog() {
  local dir=$1 hashpw=$2 settings=$3
  start "$dir"
  dir=$(cd "$dir" && pwd)
  if [ -f "$root/db/demo.sql" ] && [ ! -f "$dir/demo-loaded" ]; then
    load_sql "$dir" "$root/db/demo.sql"
    touch "$dir/demo-loaded"
  fi
  # Demo data of a migration, once, also into the demo database of an earlier run.
  if [ -f "$dir/demo-loaded" ] && [ ! -f "$dir/demo-translations-loaded" ]; then
    load_sql "$dir" "$root/db/demo_translations.sql"
    touch "$dir/demo-translations-loaded"
  fi
  local name=${QB_ADMIN_USER:-admin}
  local password=${QB_ADMIN_PASSWORD:-}
  local signin
  # The author's password is set on the first start, or when one is asked for: a password the
  # author changed in the admin area survives later starts.
  if [ -n "$password" ] || [ ! -f "$dir/author-set" ]; then
    [ -n "$password" ] || password=$(openssl rand -base64 12 | tr -d '/+=')
    local hash
    hash=$(printf '%s' "$password" | "$hashpw")
    author "$dir" "$name" "$hash"
    printf '%s\n' "$name" >"$dir/author-set"
    signin="user \"$name\", password \"$password\""
  else
    signin="user \"$(cat "$dir/author-set")\", password as set before"
  fi
  # shellcheck disable=SC1091
  . "$dir/env"
  set_setting "$settings" DB_DRIVER mysql
  set_setting "$settings" DB_HOST "$DB_HOST"
  set_setting "$settings" DB_PORT "$DB_PORT"
  set_setting "$settings" DB_USER "$DB_USER"
  set_setting "$settings" DB_PASSWORD "$DB_PASSWORD"
  # shellcheck disable=SC2153  # DB_NAME comes from the env file
  set_setting "$settings" DB_NAME "$DB_NAME"
  chmod 600 "$settings"
  echo "$signin"
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
case "$cmd" in
  start) start "$dir" ;;
  stop) stop "$dir" ;;
  author) [ $# -eq 4 ] || usage; author "$dir" "$3" "$4" ;;
  sql) root_sql "$dir" "$db_name" ;;
  blog) [ $# -eq 4 ] || usage; blog "$dir" "$3" "$4" ;;
  *) usage ;;
esac
