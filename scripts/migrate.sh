#!/usr/bin/env bash
# Brings a quillbook database up to the schema of this tree: applies the files of db/migrations
# that the database has not recorded, in the order of their numbers, and records each one in the
# table schema_migration. Rows are never dropped; running it again changes nothing.
#
#   scripts/migrate.sh [--status | --quiet] [CLIENT OPTION...] DATABASE
#
#   --status        list every migration as applied, pending or failed, and change nothing
#   --quiet         say nothing when there is nothing to apply
#   CLIENT OPTION   passed to the mariadb client, as for mariadb itself: a login that may create
#                   and alter tables (the server's own login may only read and write rows), e.g.
#                   --defaults-extra-file=/etc/quillbook/migrate.cnf (a [client] section with
#                   host, port, user and password), or -h HOST -P PORT -u USER -p
#
# The server never changes the schema itself: run this before starting a new version. It
# applies what is pending and starts nothing. A migration that fails leaves its row with no
# applied_at and stops the run, with the client's message; after fixing the cause, run it
# again (migrations are written so that a partial run can be repeated). Two runs at once take
# turns on a lock in the database.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
migrations_dir=${QB_MIGRATIONS_DIR:-$root/db/migrations}
lock_seconds=300

usage() {
  sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

status_only=0 quiet=0
case "${1:-}" in
  --status) status_only=1; shift ;;
  --quiet) quiet=1; shift ;;
esac
[ $# -ge 1 ] || usage
case "${!#}" in -*) usage ;; esac
database=${!#}
client_opts=("${@:1:$#-1}")

# Every session as the server's own: double-quoted identifiers, strict, in UTC.
session="SET SESSION sql_mode='ANSI_QUOTES,STRICT_TRANS_TABLES'; SET time_zone='+00:00';"

sql() {  # runs standard input; result rows tab-separated, no column names
  mariadb "${client_opts[@]}" --batch --skip-column-names "$database"
}

# ---- the files: NNNN_topic.sql, numbers unique ----
declare -A file_of=() name_of=()
versions=()
shopt -s nullglob
for f in "$migrations_dir"/*.sql; do
  base=$(basename "$f" .sql)
  if ! [[ $base =~ ^([0-9]{4})_[a-z0-9_]+$ ]]; then
    echo "migrate.sh: $f: name must be NNNN_topic.sql (lower-case letters, digits, _)" >&2
    exit 1
  fi
  v=$((10#${BASH_REMATCH[1]}))
  if [ -n "${file_of[$v]:-}" ]; then
    echo "migrate.sh: ${file_of[$v]} and $f share number ${BASH_REMATCH[1]}" >&2
    exit 1
  fi
  file_of[$v]=$f
  name_of[$v]=$base
  versions+=("$v")
done
shopt -u nullglob
mapfile -t versions < <(printf '%s\n' "${versions[@]}" | sort -n | sed '/^$/d')

# ---- the record: version, file name, checksum, and when it was applied (NULL: failed) ----
if [ $status_only -eq 0 ]; then
  sql <<SQL
$session
CREATE TABLE IF NOT EXISTS schema_migration (
  version INT UNSIGNED NOT NULL,
  name VARCHAR(255) NOT NULL,
  checksum CHAR(64) NOT NULL,
  applied_at DATETIME NULL,
  PRIMARY KEY (version)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
SQL
fi

declare -A rec_name=() rec_sum=() rec_at=()
read_record() {
  rec_name=() rec_sum=() rec_at=()
  local exists
  exists=$(echo "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()
    AND table_name = 'schema_migration';" | sql)
  [ "$exists" = 1 ] || return 0
  local v n s a
  while IFS=$'\t' read -r v n s a; do
    rec_name[$v]=$n
    rec_sum[$v]=$s
    rec_at[$v]=$a
  done < <(echo "$session SELECT version, name, checksum, IFNULL(applied_at, 'NULL')
    FROM schema_migration ORDER BY version;" | sql)
}

checksum() { sha256sum "$1" | cut -d' ' -f1; }

# A recorded migration must still be the file of that number.
check_names() {
  local v
  for v in "${!rec_name[@]}"; do
    if [ -n "${name_of[$v]:-}" ] && [ "${rec_name[$v]}" != "${name_of[$v]}" ]; then
      echo "migrate.sh: the database records number $v as ${rec_name[$v]}, but the file of" \
        "that number is ${name_of[$v]}; a landed migration was renamed or renumbered" >&2
      exit 1
    fi
  done
}

applied() { [ -n "${rec_at[$1]:-}" ] && [ "${rec_at[$1]}" != NULL ]; }

read_record
check_names

if [ $status_only -eq 1 ]; then
  for v in "${versions[@]}"; do
    state=pending
    if applied "$v"; then
      state="applied ${rec_at[$v]} UTC"
      if [ "${rec_sum[$v]}" != "$(checksum "${file_of[$v]}")" ]; then
        state="$state (the file has changed since)"
      fi
    elif [ -n "${rec_at[$v]:-}" ]; then
      state="failed (run again to retry)"
    fi
    printf '%s\t%s\n' "${name_of[$v]}" "$state"
  done
  for v in "${!rec_name[@]}"; do
    [ -n "${name_of[$v]:-}" ] || printf '%s\t%s\n' "${rec_name[$v]}" "applied, but no such file here"
  done
  exit 0
fi

# One session per migration: wait for the lock, make sure no other run applied it meanwhile,
# mark it started, run the file, mark it applied. DDL commits as it goes, so the mark comes last.
apply() {
  local v=$1 file=${file_of[$1]} name=${name_of[$1]} sum
  sum=$(checksum "$file")
  {
    echo "$session"
    cat <<SQL
DELIMITER //
IF GET_LOCK('quillbook.migrate', $lock_seconds) IS NOT TRUE THEN
  SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'another migration run held the lock for $lock_seconds s';
END IF //
IF EXISTS (SELECT 1 FROM schema_migration WHERE version = $v AND applied_at IS NOT NULL) THEN
  SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'applied meanwhile by another run';
END IF //
DELIMITER ;
DELETE FROM schema_migration WHERE version = $v;
INSERT INTO schema_migration (version, name, checksum) VALUES ($v, '$name', '$sum');
SQL
    cat "$file"
    echo
    echo "$session"
    echo "UPDATE schema_migration SET applied_at = NOW() WHERE version = $v;"
  } | sql
}

count=0
for v in "${versions[@]}"; do
  applied "$v" && continue
  if ! apply "$v"; then
    read_record
    if applied "$v"; then continue; fi
    echo "migrate.sh: ${name_of[$v]} failed (see the message above); nothing after it ran" >&2
    exit 1
  fi
  echo "migrate.sh: applied ${name_of[$v]}"
  count=$((count + 1))
done
[ $count -gt 0 ] || [ $quiet -eq 1 ] || echo "migrate.sh: $database is up to date"
