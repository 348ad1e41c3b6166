#!/usr/bin/env bash
# Builds quillbook and runs every test: unit tests, tests against a private MariaDB started for
# this run, end-to-end tests against the real binary, and browser tests.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
jobs=$(nproc)

"$root/scripts/deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DQB_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

ctest --test-dir "$build" --output-on-failure -j "$jobs"
