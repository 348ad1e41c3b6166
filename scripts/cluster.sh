#!/usr/bin/env bash
# The layout of the README's operations section on one machine, for tests and for trying it:
# a three-node MariaDB Galera cluster on loopback with HAProxy in front, two quillbook instances
# on it and nginx in front of them. Each node and instance has its own directory and ports under
# DIR; nothing is a system service, and everything is stopped by its pid.
#
#   scripts/cluster.sh start DIR [SETTINGS]
#                                    start the cluster (creating it on first use: the nodes, the
#                                    database with schema and seed, the logins), apply the
#                                    migrations it lacks, start HAProxy, the two instances
#                                    (settings of .env.example, then the cluster's, then the
#                                    lines of the file SETTINGS) and nginx; write the connection
#                                    facts to DIR/env
#   scripts/cluster.sh stop DIR      stop nginx, the instances, HAProxy, the checks, the nodes
#   scripts/cluster.sh kill DIR N    end node N (1-3) with SIGKILL, as a crash would
#   scripts/cluster.sh node DIR N    start node N again and wait until it is "Synced"
#   scripts/cluster.sh status DIR    each node's wsrep state, HAProxy's view, each instance
#   scripts/cluster.sh sql DIR N     run SQL from standard input as root on node N
#
# DIR/env is a shell file like scripts/db.sh's (DB_HOST and DB_PORT are HAProxy's, DB_USER and
# DB_PASSWORD the application login, DB_ADMIN_* a login that may create databases) plus
# NODE1_PORT..NODE3_PORT, HAPROXY_STATS, APP1_PORT and APP2_PORT (the instances), NGINX_PORT
# and BASIC_AUTH_PASSWORD (of the metrics pages, user "ops"). The nodes read deploy/galera.cnf,
# HAProxy reads deploy/haproxy.cfg, the checks run deploy/galera-check.sh and nginx reads
# deploy/nginx.conf: the files the README shows. The instances are QB_BINARY, else
# build/cmd/app/quillbook; their output is in DIR/app1 and DIR/app2.

# The secrets and ports are variables of files this script writes and then sources.
# shellcheck disable=SC2154
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/mariadb_lib.sh
. "$root/scripts/mariadb_lib.sh"

nodes=(1 2 3)
instances=(1 2)
binary=${QB_BINARY:-$root/build/cmd/app/quillbook}

usage() {
  sed -n '2,28p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# Ports are chosen once, on first start, and kept: the nodes name each other by them.
ports() {
  local dir=$1 name
  local names=(haproxy nginx)
  for n in "${nodes[@]}"; do
    names+=("node${n}_sql" "node${n}_gcomm" "node${n}_ist" "node${n}_sst" "node${n}_check")
  done
  for n in "${instances[@]}"; do names+=("app${n}"); done
  touch "$dir/ports"
  for name in "${names[@]}"; do
    grep -q "^$name=" "$dir/ports" || echo "$name=$(free_port)" >>"$dir/ports"
  done
  # shellcheck disable=SC1091
  . "$dir/ports"
}

port_of() {  # node, kind
  local var="node${1}_$2"
  echo "${!var}"
}

node_dir() { echo "$1/node$2"; }

# Donor preference of node n: the other nodes, last first, then any.
donors() {
  local m list=""
  for m in 3 2 1; do [ "$m" = "$1" ] || list+="node$m,"; done
  echo "$list"
}

write_node_config() {
  local dir=$1 n=$2
  local nd members="" m
  nd=$(node_dir "$dir" "$n")
  for m in "${nodes[@]}"; do
    members+="${members:+,}127.0.0.1:$(port_of "$m" gcomm)"
  done
  # The provider options are one setting: the node's own extend those of deploy/galera.cnf.
  local options
  options=$(sed -n 's/^wsrep_provider_options *= *"\(.*\)"$/\1/p' "$root/deploy/galera.cnf")
  # shellcheck disable=SC1091
  . "$dir/secrets"
  umask 077
  cat >"$nd/my.cnf" <<CNF
[mariadbd]
user = $run_user
datadir = $nd/data
tmpdir = $nd/tmp
socket = $nd/mysqld.sock
pid-file = $nd/mysqld.pid
log-error = $nd/error.log
port = $(port_of "$n" sql)
bind-address = 127.0.0.1
skip-name-resolve
character-set-server = utf8mb4
collation-server = utf8mb4_unicode_ci
max-connections = 400
innodb-buffer-pool-size = 64M
!include $root/deploy/galera.cnf

[mariadbd]
wsrep_cluster_address = gcomm://$members
wsrep_node_address = 127.0.0.1:$(port_of "$n" gcomm)
wsrep_node_name = node$n
wsrep_sst_receive_address = 127.0.0.1:$(port_of "$n" sst)
wsrep_sst_auth = sst:$sst_password
# A full copy comes from the last node HAProxy would use, so the one taking the traffic never
# leaves "Synced" to donate (any node will do when that one cannot).
wsrep_sst_donor = "$(donors "$n")"
# Loopback ports of this node's own; the write-set cache small enough for a test machine.
wsrep_provider_options = "$options; gmcast.listen_addr=tcp://127.0.0.1:$(port_of "$n" gcomm); ist.recv_addr=127.0.0.1:$(port_of "$n" ist); gcache.size=64M"

[client]
socket = $nd/mysqld.sock
CNF
  # The check service's login: no privileges, only enough to read the status.
  cat >"$nd/check.cnf" <<CNF
[client]
socket = $nd/mysqld.sock
user = qbcheck
password = $check_password
CNF
}

node_sql() {  # dir, node, mariadb arguments...
  local dir=$1 n=$2
  shift 2
  mariadb --defaults-file="$(node_dir "$dir" "$n")/my.cnf" -uroot "$@"
}

wsrep_state() {
  node_sql "$1" "$2" -N -B -e "SHOW GLOBAL STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null |
    cut -f2
}

synced() { [ "$(wsrep_state "$1" "$2")" = Synced ]; }

# A joiner may copy a whole state first; on a slow machine that takes a while.
wait_synced() {  # dir, node, pid
  wait_for "$3" "$(node_dir "$1" "$2")/error.log" 120 "node $2" synced "$1" "$2"
}

# After a crash Galera's state file has no position, and the node would need a full copy. The
# position is in InnoDB: recover it, as Debian's service does (galera_recovery), so the node
# needs only the write sets it missed (IST). Prints nothing when the state file has a position.
recovered_position() {
  local nd=$1 state="$1/data/grastate.dat"
  [ -f "$state" ] && grep -q '^seqno: *-1' "$state" || return 0
  mariadbd --defaults-file="$nd/my.cnf" --wsrep-recover --log-error="$nd/recover.log" \
    >/dev/null 2>&1 || return 0
  sed -n 's/.*WSREP: Recovered position: \(.*\)$/\1/p' "$nd/recover.log" | tail -n 1
}

start_node() {  # dir, node, extra mariadbd arguments...
  local dir=$1 n=$2 nd
  shift 2
  nd=$(node_dir "$dir" "$n")
  if pid_running "$nd/mysqld.pid"; then return 0; fi
  mkdir -p "$nd/data" "$nd/tmp"
  write_node_config "$dir" "$n"
  local position
  position=$(recovered_position "$nd")
  mariadbd --defaults-file="$nd/my.cnf" ${position:+--wsrep-start-position="$position"} "$@" \
    >/dev/null 2>&1 &
  local pid=$!
  echo "$pid" >"$nd/mysqld.pid"
  wait_synced "$dir" "$n" "$pid"
}

start_check() {  # dir, node
  local dir=$1 n=$2 nd
  nd=$(node_dir "$dir" "$n")
  if pid_running "$nd/check.pid"; then return 0; fi
  socat "TCP-LISTEN:$(port_of "$n" check),bind=127.0.0.1,reuseaddr,fork" \
    "EXEC:$root/deploy/galera-check.sh $nd/check.cnf" >/dev/null 2>&1 &
  echo $! >"$nd/check.pid"
}

haproxy_env() {
  local dir=$1
  export QB_HAPROXY_BIND="127.0.0.1:$haproxy" QB_HAPROXY_STATS="$dir/haproxy.sock"
  for n in "${nodes[@]}"; do
    export "QB_NODE$n=127.0.0.1:$(port_of "$n" sql)" "QB_CHECK$n=$(port_of "$n" check)"
  done
}

# "node1 UP" lines from HAProxy's admin socket.
haproxy_view() {
  local dir=$1
  echo "show stat" | socat - "UNIX-CONNECT:$dir/haproxy.sock" 2>/dev/null |
    awk -F, '$1 == "galera" && $2 ~ /^node/ { print $2, $18 }'
}

start_haproxy() {
  local dir=$1
  if pid_running "$dir/haproxy.pid"; then return 0; fi
  haproxy_env "$dir"
  haproxy -db -f "$root/deploy/haproxy.cfg" >"$dir/haproxy.log" 2>&1 &
  echo $! >"$dir/haproxy.pid"
  # Up once the first node passes its checks.
  for _ in $(seq 1 100); do
    if haproxy_view "$dir" | grep -q '^node1 UP'; then return 0; fi
    sleep 0.1
  done
  echo "cluster.sh: HAProxy never saw node1 up; see $dir/haproxy.log" >&2
  cat "$dir/haproxy.log" >&2
  return 1
}

# The node to bootstrap a stopped cluster from: the one Galera marked safe, else the one with
# the latest state.
bootstrap_node() {
  local dir=$1 n best=1 best_seqno=-2 seqno
  for n in "${nodes[@]}"; do
    local state
    state="$(node_dir "$dir" "$n")/data/grastate.dat"
    [ -f "$state" ] || continue
    if grep -q '^safe_to_bootstrap: 1' "$state"; then echo "$n"; return; fi
    seqno=$(awk '/^seqno:/ { print $2 }' "$state")
    if [ "${seqno:--1}" -gt "$best_seqno" ]; then best=$n best_seqno=$seqno; fi
  done
  sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' \
    "$(node_dir "$dir" "$best")/data/grastate.dat" 2>/dev/null || true
  echo "$best"
}

create() {
  local dir=$1
  (
    umask 077
    printf 'app_password=%s\nadmin_password=%s\nsst_password=%s\ncheck_password=%s\n' \
      "$(random_secret)" "$(random_secret)" "$(random_secret)" "$(random_secret)" >"$dir/secrets"
  )
  local nd
  nd=$(node_dir "$dir" 1)
  mkdir -p "$nd/data" "$nd/tmp"
  # Only the first node is installed; the others receive its state when they join.
  mariadb-install-db --no-defaults --datadir="$nd/data" --tmpdir="$nd/tmp" --user="$run_user" \
    --auth-root-authentication-method=normal --skip-test-db >"$nd/install.log" 2>&1 || {
    cat "$nd/install.log" >&2
    return 1
  }
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# An instance's settings: those of .env.example, the secrets and addresses of the cluster, then
# the caller's. A later line wins.
write_instance_settings() {  # dir, instance, extra settings file or ""
  local dir=$1 n=$2 extra=$3 ad
  ad="$dir/app$n"
  mkdir -p "$ad"
  # shellcheck disable=SC1091
  . "$dir/secrets"
  umask 077
  {
    cat "$root/.env.example"
    echo
    echo "# ---- scripts/cluster.sh ----"
    echo "APP_PORT=$(port_of_app "$n")"
    env_lines "$dir" "$haproxy" | grep -v '^DB_ADMIN'
    echo "JWT_SECRET_KEY=$jwt_secret"
    echo "BASIC_AUTH_PASSWORD=$metrics_password"
    echo "SITE_URL=http://127.0.0.1:$nginx"
    echo "CORS_ALLOW_ORIGIN=http://127.0.0.1:$nginx"
    # nginx's address: the reader's own comes from its X-Forwarded-For.
    echo "TRUSTED_PROXIES=127.0.0.1"
    if [ -n "$extra" ]; then
      echo "# ---- $extra ----"
      cat "$extra"
    fi
  } >"$ad/settings.env"
}

port_of_app() { local var="app$1"; echo "${!var}"; }

start_instance() {  # dir, instance, extra settings file or ""
  local dir=$1 n=$2 ad
  ad="$dir/app$n"
  if pid_running "$ad/quillbook.pid"; then return 0; fi
  if [ ! -x "$binary" ]; then
    echo "cluster.sh: no quillbook binary at $binary (build first, or set QB_BINARY)" >&2
    return 1
  fi
  write_instance_settings "$dir" "$n" "$3"
  # Only the settings file configures it: an environment variable would override a key.
  (cd "$root/cmd/app" && exec env -i PATH="$PATH" LANG=C.UTF-8 "$binary" -config "$ad/settings.env") \
    >"$ad/stdout" 2>"$ad/stderr" &
  echo $! >"$ad/quillbook.pid"
  wait_for "$!" "$ad/stderr" 30 "instance $n" listening "$(port_of_app "$n")"
}

start_nginx() {
  local dir=$1 nd="$1/nginx"
  if pid_running "$nd/nginx.pid"; then return 0; fi
  mkdir -p "$nd"
  local site
  site=$(sed -e "s|\${QB_NGINX_LISTEN}|127.0.0.1:$nginx|" -e "s|\${QB_APP1}|127.0.0.1:$app1|" \
    -e "s|\${QB_APP2}|127.0.0.1:$app2|" "$root/deploy/nginx.conf")
  # As root, nginx would run its workers as nobody, who may not write the temporary files here.
  local user=""
  [ "$(id -u)" -ne 0 ] || user="user $run_user;"
  cat >"$nd/nginx.conf" <<CONF
$user
worker_processes 2;
daemon off;
pid $nd/nginx.pid;
error_log $nd/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $nd/client_body;
  proxy_temp_path $nd/proxy;
  fastcgi_temp_path $nd/fastcgi;
  uwsgi_temp_path $nd/uwsgi;
  scgi_temp_path $nd/scgi;
  # Which instance answered, for the tests; not in deploy/nginx.conf.
  add_header X-Upstream \$upstream_addr always;
$site
}
CONF
  nginx -p "$nd" -e "$nd/error.log" -c "$nd/nginx.conf" >/dev/null 2>&1 &
  echo $! >"$nd/nginx.pid"
  wait_for "$!" "$nd/error.log" 10 nginx listening "$nginx"
}

provision() {
  local dir=$1
  # shellcheck disable=SC1091
  . "$dir/secrets"
  # Users and databases replicate to the nodes that join later.
  {
    cat <<SQL
CREATE USER 'sst'@'localhost' IDENTIFIED BY '$sst_password';
GRANT RELOAD, PROCESS, LOCK TABLES, BINLOG MONITOR ON *.* TO 'sst'@'localhost';
CREATE USER 'qbcheck'@'localhost' IDENTIFIED BY '$check_password';
SQL
    blog_database_sql "$dir"
  } | node_sql "$dir" 1
  for f in schema.sql seed.sql; do
    load_schema_file "$root/db/$f" | node_sql "$dir" 1 "$db_name"
  done
}

# The joiners start from a copy of the first node's stopped state, which Galera takes as
# theirs: they join without copying a state over the network (seconds instead of a minute).
seed_joiners() {
  local dir=$1 first n nd
  first=$(node_dir "$dir" 1)
  stop_pid "$first/mysqld.pid"
  for n in 2 3; do
    nd=$(node_dir "$dir" "$n")
    rm -rf "$nd/data"
    mkdir -p "$nd"
    cp -a "$first/data" "$nd/data"
    rm -f "$nd/data/gvwstate.dat" "$nd/data/galera.cache"
    sed -i 's/^safe_to_bootstrap: 1/safe_to_bootstrap: 0/' "$nd/data/grastate.dat"
  done
  start_node "$dir" 1 --wsrep-new-cluster
}

# Secrets added since a cluster was first made are added to its file.
secrets() {
  local dir=$1
  # shellcheck disable=SC1091
  . "$dir/secrets"
  umask 077
  [ -n "${jwt_secret:-}" ] || echo "jwt_secret=$(openssl rand -hex 32)" >>"$dir/secrets"
  [ -n "${metrics_password:-}" ] || echo "metrics_password=$(random_secret)" >>"$dir/secrets"
}

write_env() {
  local dir=$1
  # shellcheck disable=SC1091
  . "$dir/secrets"
  umask 077
  {
    env_lines "$dir" "$haproxy"
    echo "HAPROXY_STATS=$dir/haproxy.sock"
    for n in "${nodes[@]}"; do echo "NODE${n}_PORT=$(port_of "$n" sql)"; done
    for n in "${instances[@]}"; do echo "APP${n}_PORT=$(port_of_app "$n")"; done
    echo "NGINX_PORT=$nginx"
    echo "BASIC_AUTH_PASSWORD=$metrics_password"
  } >"$dir/env"
}

start() {
  local dir=$1 extra=${2:-}
  if [ -n "$extra" ]; then extra=$(cd "$(dirname "$extra")" && pwd)/$(basename "$extra"); fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 700 "$dir"
  ports "$dir"
  local fresh=0
  if [ ! -f "$dir/secrets" ]; then
    fresh=1
    create "$dir"
  fi
  local running=0 n
  for n in "${nodes[@]}"; do
    if pid_running "$(node_dir "$dir" "$n")/mysqld.pid"; then running=1; fi
  done
  if [ $fresh -eq 1 ]; then
    start_node "$dir" 1 --wsrep-new-cluster
    provision "$dir"
    seed_joiners "$dir"
  elif [ $running -eq 0 ]; then
    start_node "$dir" "$(bootstrap_node "$dir")" --wsrep-new-cluster
  fi
  # One joiner at a time: each takes its state from a donor.
  for n in "${nodes[@]}"; do start_node "$dir" "$n"; done
  # Schema changes replicate to every node like any other statement.
  "$root/scripts/migrate.sh" --quiet --defaults-file="$(node_dir "$dir" 1)/my.cnf" -uroot \
    "$db_name" >&2
  for n in "${nodes[@]}"; do start_check "$dir" "$n"; done
  start_haproxy "$dir"
  secrets "$dir"
  for n in "${instances[@]}"; do start_instance "$dir" "$n" "$extra"; done
  start_nginx "$dir"
  write_env "$dir"
}

stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  local n
  stop_pid "$dir/nginx/nginx.pid"
  for n in "${instances[@]}"; do stop_pid "$dir/app$n/quillbook.pid"; done
  stop_pid "$dir/haproxy.pid"
  for n in "${nodes[@]}"; do stop_pid "$(node_dir "$dir" "$n")/check.pid"; done
  # Node by node: the last one down is marked safe to bootstrap from.
  for n in 3 2 1; do stop_pid "$(node_dir "$dir" "$n")/mysqld.pid"; done
}

kill_node() {
  local dir=$1 n=$2 pidfile
  pidfile="$(node_dir "$dir" "$n")/mysqld.pid"
  pid_running "$pidfile" || { echo "cluster.sh: node $n is not running" >&2; return 1; }
  kill -9 "$(cat "$pidfile")"
  rm -f "$pidfile"
}

status() {
  local dir=$1 n
  for n in "${nodes[@]}"; do
    if pid_running "$(node_dir "$dir" "$n")/mysqld.pid"; then
      echo "node$n $(wsrep_state "$dir" "$n")"
    else
      echo "node$n stopped"
    fi
  done
  haproxy_view "$dir" | sed 's/^/haproxy /'
  for n in "${instances[@]}"; do
    if pid_running "$dir/app$n/quillbook.pid"; then
      echo "app$n running"
    else
      echo "app$n stopped"
    fi
  done
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
case "$cmd" in
  start)
    [ $# -le 3 ] || usage
    start "$dir" "${3:-}"
    ;;
  stop) stop "$dir" ;;
  kill | node | sql)
    if [ $# -ne 3 ] || ! [[ $3 =~ ^[123]$ ]]; then usage; fi
    dir=$(cd "$dir" && pwd)
    ports "$dir"
    case "$cmd" in
      kill) kill_node "$dir" "$3" ;;
      node) start_node "$dir" "$3" ;;
      sql) node_sql "$dir" "$3" "$db_name" ;;
    esac
    ;;
  status) dir=$(cd "$dir" && pwd); ports "$dir"; status "$dir" ;;
  *) usage ;;
esac
