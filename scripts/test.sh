#!/usr/bin/env bash
# Builds quillbook and runs every test: unit tests, tests against a private MariaDB started for
# this run, end-to-end tests against the real binary, and browser tests.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
jobs=${QB_JOBS:-$(nproc)}

"$root/scripts/deps.sh"
# Browser tests drive Debian's chromium through playwright-core, pinned by its lock file.
if [ ! -d "$root/tests/browser/node_modules/playwright-core" ]; then
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund)
fi

cmake -S "$root" -B "$build" -G Ninja -DQB_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

# A fresh private MariaDB for this run, thrown away on exit (see "Tests and the private
# database" in the README).
mkdir -p "$root/.local"
test_db=$(mktemp -d "$root/.local/test-db.XXXXXX")
trap '"$root/scripts/db.sh" stop "$test_db" || true; rm -rf "$test_db"' EXIT
"$root/scripts/db.sh" start "$test_db"
# shellcheck disable=SC1091
. "$test_db/env"
export QB_TEST_DB_HOST=$DB_HOST QB_TEST_DB_PORT=$DB_PORT QB_TEST_DB_USER=$DB_USER \
  QB_TEST_DB_PASSWORD=$DB_PASSWORD QB_TEST_DB_NAME=$DB_NAME QB_TEST_DB_ADMIN_USER=$DB_ADMIN_USER \
  QB_TEST_DB_ADMIN_PASSWORD=$DB_ADMIN_PASSWORD QB_TEST_DB_SCRIPT="$root/scripts/db.sh" \
  QB_TEST_DB_REQUIRED=1

ctest --test-dir "$build" --output-on-failure -j "$jobs"
