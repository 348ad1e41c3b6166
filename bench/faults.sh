#!/usr/bin/env bash
# Load and fault scenarios against the release binary on loopback, one table row each with its
# figures and whether it met its target: a soak of mixed traffic, 15,000 idle connections, 1,000
# slow clients, the database stopped under load, a mail server that never answers, a sign-in
# burst, and 30 s of the database's article table locked and of the database paused under mixed
# traffic. Starts a private MariaDB with the demo content in build-release/bench-faults; every
# scenario runs a server of its own. Run by hand; takes about 6 minutes plus the soak
# (default 60 s warm-up and 600 s of load).
#
#   bench/faults.sh [SOAK_SECONDS [WARMUP_SECONDS [SCENARIOS]]]
#   bench/faults.sh 60 10 soak,mail     a short soak and the mail scenario only
#
# Scenarios: soak idle slow database mail signin locked paused. Exits non-zero when a target is
# missed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build-release}
work="$build/bench-faults"
soak=${1:-600}
warmup=${2:-60}
only=${3:-}
configure=(-DCMAKE_BUILD_TYPE=Release)
QB_JOBS=${QB_JOBS:-6}
# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

# The idle scenario holds 15,000 connections in a helper process and the server holds as many.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt 16000 ]; then
  echo "faults.sh: the open-file limit $(ulimit -n) is below the 16,000 the idle scenario needs" >&2
  exit 1
fi

build_targets quillbook hashpw

db_dir="$work/db"
rm -rf "$work"
mkdir -p "$work"
password=$(openssl rand -hex 12)
QB_ADMIN_USER=admin QB_ADMIN_PASSWORD=$password \
  "$root/scripts/db.sh" blog "$db_dir" "$build/cmd/hashpw/hashpw" "$work/db-settings.env" \
  >"$work/db.log" 2>&1

/usr/bin/python3 "$root/bench/faults.py" "$build/cmd/app/quillbook" "$root/cmd/app" "$db_dir" \
  "$root/scripts/db.sh" admin "$password" "$soak" "$warmup" "$only"
