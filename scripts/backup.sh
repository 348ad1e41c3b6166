#!/usr/bin/env bash
# Writes a consistent backup of quillbook's database while it serves: one gzip-compressed SQL
# file made by mariadb-dump --single-transaction, a snapshot of every table as of one instant
# that takes no lock, so pages and saves go on meanwhile; a save that overlaps the backup is in
# it wholly or not at all. When the server writes a binary log, the file also names the log
# position of that instant, the start of a point-in-time recovery (README, "Backups").
#
#   scripts/backup.sh ENV FILE    ENV: a shell file with DB_HOST, DB_PORT, DB_USER, DB_PASSWORD
#                                 and DB_NAME (the DIR/env of scripts/db.sh or cluster.sh, or
#                                 one of your own); DB_ADMIN_USER and DB_ADMIN_PASSWORD are
#                                 used when present. FILE appears only once it is complete.
set -euo pipefail

[ $# -eq 2 ] || { sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
env_file=$1 out=$2

# A bare name would be looked up in PATH.
case "$env_file" in */*) ;; *) env_file=./$env_file ;; esac
# shellcheck disable=SC1090
. "$env_file"
user=${DB_ADMIN_USER:-$DB_USER}
export MYSQL_PWD=${DB_ADMIN_PASSWORD:-$DB_PASSWORD}
client=(--no-defaults --protocol=TCP -h "$DB_HOST" -P "$DB_PORT" -u "$user")

# The log position needs a login that may read it; without a binary log there is none to name.
position=()
if [ "$(mariadb "${client[@]}" -N -B -e 'SELECT @@log_bin')" = 1 ]; then
  position=(--master-data=2)
fi

tmp=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp"' EXIT
# No --databases: restore.sh loads the file into whichever database it is given.
mariadb-dump "${client[@]}" --single-transaction --quick --skip-lock-tables \
  --default-character-set=utf8mb4 --hex-blob "${position[@]}" "$DB_NAME" | gzip -c >"$tmp"
# A dump that stopped half-way lacks its last line; such a file is no backup.
if ! gzip -dc "$tmp" | tail -n 1 | grep -q '^-- Dump completed'; then
  echo "backup.sh: mariadb-dump did not finish" >&2
  exit 1
fi
mv "$tmp" "$out"
trap - EXIT
echo "backup.sh: $out ($(stat -c %s "$out") bytes)"
