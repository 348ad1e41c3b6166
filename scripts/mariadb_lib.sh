# shellcheck shell=bash disable=SC2034,SC2154
# Shared by scripts/db.sh and scripts/cluster.sh: names, ports, secrets and pids of the private
# MariaDB servers they run. Sourced, never run.

db_name=${QB_DB_NAME:-quillbook}
app_user=quillbook
admin_user=qbadmin

# The server refuses to run as root unless told to; run it as whoever we are.
run_user=$(id -un)

random_secret() { openssl rand -hex 16; }

free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

port_free() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
s = socket.socket()
# As mariadbd binds: connections of the last run waiting out TIME_WAIT do not hold the port.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
PY
}

pid_running() {  # pid file
  [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null
}

# Ends the process of a pid file with SIGTERM, after 30 s with SIGKILL, and removes the file.
stop_pid() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$file"
}

# An SQL file with the session settings the server's own connections use.
load_schema_file() {
  echo "SET SESSION sql_mode='ANSI_QUOTES,STRICT_TRANS_TABLES'; SET time_zone='+00:00';"
  cat "$1"
}

# Runs a check every 0.1 s until it succeeds; fails when the process ends first (showing the
# end of its log) or when the seconds are up.
wait_for() {  # pid, log file, seconds, what is waited for, check command...
  local pid=$1 log=$2 seconds=$3 what=$4
  shift 4
  for _ in $(seq 1 $((seconds * 10))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$(basename "$0"): $what stopped while starting; see $log" >&2
      tail -n 30 "$log" >&2 || true
      return 1
    fi
    sleep 0.1
  done
  echo "$(basename "$0"): $what did not get ready within $seconds s; see $log" >&2
  return 1
}

# The connection lines of DIR/env for a server at the port, with the logins of DIR/secrets.
env_lines() {  # dir, port
  # shellcheck disable=SC1091
  . "$1/secrets"
  cat <<ENV
DB_HOST=127.0.0.1
DB_PORT=$2
DB_USER=$app_user
DB_PASSWORD=$app_password
DB_NAME=$db_name
DB_ADMIN_USER=$admin_user
DB_ADMIN_PASSWORD=$admin_password
ENV
}

# SQL that creates the blog's database and its two logins, with the passwords of DIR/secrets.
blog_database_sql() {  # dir
  # shellcheck disable=SC1091
  . "$1/secrets"
  cat <<SQL
CREATE DATABASE \`$db_name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER '$app_user'@'127.0.0.1' IDENTIFIED BY '$app_password';
GRANT SELECT, INSERT, UPDATE, DELETE ON \`$db_name\`.* TO '$app_user'@'127.0.0.1';
CREATE USER '$admin_user'@'127.0.0.1' IDENTIFIED BY '$admin_password';
GRANT ALL PRIVILEGES ON *.* TO '$admin_user'@'127.0.0.1' WITH GRANT OPTION;
SQL
}
