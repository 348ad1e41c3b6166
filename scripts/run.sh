#!/usr/bin/env bash
# Builds quillbook and serves it locally: installs what is missing, builds an optimised binary,
# starts a private MariaDB, writes a local settings file on first use and runs the server from
# cmd/app until interrupted (Ctrl-C stops the server and the database).
#
#   QB_PORT=9000 ./scripts/run.sh    the port written into a new settings file (default 8080)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
local_dir="$root/.local"
settings="$local_dir/quillbook.env"
db_dir="$local_dir/db"
build="$root/build-release"

# ---- packages ----
"$root/scripts/deps.sh"

# ---- build ----
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quillbook hashpw -j "${QB_JOBS:-$(nproc)}"

# ---- database ----
mkdir -p "$local_dir"
"$root/scripts/db.sh" start "$db_dir"
# ---- settings ----
if [ ! -f "$settings" ]; then
  port=${QB_PORT:-8080}
  umask 077
  sed -e "s|^APP_PORT=.*|APP_PORT=$port|" \
    -e "s|^CORS_ALLOW_ORIGIN=.*|CORS_ALLOW_ORIGIN=http://localhost:$port,http://127.0.0.1:$port|" \
    -e "s|^BASIC_AUTH_PASSWORD=.*|BASIC_AUTH_PASSWORD=$(openssl rand -hex 12)|" \
    -e "s|^JWT_SECRET_KEY=.*|JWT_SECRET_KEY=$(openssl rand -hex 32)|" \
    -e "s|^# scripts/run.sh writes.*|# Written by scripts/run.sh; DB_* come from the private server in .local/db.|" \
    -e "/^# secrets. Never commit/d" \
    "$root/.env.example" >"$settings"
  umask 022
  echo "Wrote local settings to $settings"
fi
# A settings file of an earlier run gains the serving settings the run command turns on.
for key in COMPRESSION STATIC_MAX_AGE URL_REDIRECTS HTTP_IDLE_SPIN; do
  if ! grep -q "^$key=" "$settings"; then
    grep "^$key=" "$root/.env.example" >>"$settings"
  fi
done
# ---- demo content (first start only) and the author's sign-in ----
signin=$("$root/scripts/db.sh" blog "$db_dir" "$build/cmd/hashpw/hashpw" "$settings")
setting() { sed -n "s/^$1=//p" "$settings" | tail -n 1; }
port=$(setting APP_PORT)
metrics_user=$(setting BASIC_AUTH_USER)
metrics_password=$(setting BASIC_AUTH_PASSWORD)

# ---- serve ----
cd "$root/cmd/app"
# The DB_* facts of the private server reach the binary through the environment, which
# overrides the settings file's DB_* keys (the server's port may change from one start to the
# next).
(
  # shellcheck disable=SC1091
  . "$db_dir/env"
  export DB_HOST DB_PORT DB_USER DB_PASSWORD DB_NAME
  exec "$build/cmd/app/quillbook" -config "$settings"
) &
server_pid=$!
stop() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  "$root/scripts/db.sh" stop "$db_dir" || true
}
trap stop EXIT
trap 'exit 130' INT TERM

for _ in $(seq 1 100); do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    wait "$server_pid" || true
    echo "quillbook stopped while starting (see the line above)" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    break
  fi
  sleep 0.1
done

cat <<INFO

quillbook is listening on every IPv4 address, port $port:
  blog           http://localhost:$port/
  metrics page   http://localhost:$port/metrics
                 user "$metrics_user", password "$metrics_password"
  admin area     http://localhost:$port/admin
                 $signin (QB_ADMIN_PASSWORD=... sets a new one)
  settings       $settings
Ctrl-C stops the server and the database.
INFO

wait "$server_pid"
