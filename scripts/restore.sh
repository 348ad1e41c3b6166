#!/usr/bin/env bash
# Loads a backup made by scripts/backup.sh into quillbook's database (created when it is
# missing). Every table of the backup is dropped and created again with the backup's rows;
# the server may keep running, but its instances serve cached pages until they expire, so
# restart them afterwards.
#
#   scripts/restore.sh ENV FILE [DATABASE]
#                      ENV as for backup.sh (the login needs CREATE, DROP, INSERT and ALTER:
#                      DB_ADMIN_USER when present); DATABASE, default DB_NAME, the one to load
#                      into, e.g. a scratch database to try a backup without touching the blog.
set -euo pipefail

[ $# -eq 2 ] || [ $# -eq 3 ] || { sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
env_file=$1 in=$2

# A bare name would be looked up in PATH.
case "$env_file" in */*) ;; *) env_file=./$env_file ;; esac
# shellcheck disable=SC1090
. "$env_file"
database=${3:-$DB_NAME}
export MYSQL_PWD=${DB_ADMIN_PASSWORD:-$DB_PASSWORD}
client=(--no-defaults --protocol=TCP -h "$DB_HOST" -P "$DB_PORT" -u "${DB_ADMIN_USER:-$DB_USER}")

if ! gzip -dc "$in" | tail -n 1 | grep -q '^-- Dump completed'; then
  echo "restore.sh: $in is not a complete backup" >&2
  exit 1
fi
case "$database" in *'`'*) echo "restore.sh: bad database name" >&2; exit 1 ;; esac
mariadb "${client[@]}" -e \
  "CREATE DATABASE IF NOT EXISTS \`$database\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
gzip -dc "$in" | mariadb "${client[@]}" --default-character-set=utf8mb4 "$database"
echo "restore.sh: $in loaded into $database"
