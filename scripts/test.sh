#!/usr/bin/env bash
# Builds quillbook and runs every test: unit tests, tests against a private MariaDB started for
# this run, end-to-end tests against the real binary, and browser tests.
#
#   ./scripts/test.sh            the optimised build in build/ (under CI also --asan --tsan --fuzz)
#   ./scripts/test.sh --asan     every test under AddressSanitizer and UBSan, in build-asan/
#   ./scripts/test.sh --tsan     the concurrent parts under ThreadSanitizer, in build-tsan/
#   ./scripts/test.sh --fuzz     every fuzz target for a short run on its corpus, in build-fuzz/
#   ./scripts/test.sh --tidy     clang-tidy (the checks of .clang-tidy) on every C++ source
#
# The optimised run first checks that every tracked C++ file is formatted as clang-format writes
# it and that shellcheck finds nothing in the shell scripts.
#
# Options combine; --plain names the optimised build when it should run alongside them.
# QB_JOBS sets the build and test parallelism, QB_FUZZ_SECONDS the length of each fuzz run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${QB_JOBS:-$(nproc)}

plain=0 asan=0 tsan=0 fuzz=0 tidy=0
for arg in "$@"; do
  case "$arg" in
    --plain) plain=1 ;;
    --asan) asan=1 ;;
    --tsan) tsan=1 ;;
    --fuzz) fuzz=1 ;;
    --tidy) tidy=1 ;;
    *) echo "usage: $0 [--plain] [--asan] [--tsan] [--fuzz] [--tidy]" >&2; exit 2 ;;
  esac
done
if [ $((plain + asan + tsan + fuzz + tidy)) -eq 0 ]; then
  # CI also runs every test under ASan and UBSan, the concurrent parts under TSan and the fuzz
  # smoke.
  plain=1
  if [ -n "${CI:-}" ]; then asan=1 tsan=1 fuzz=1; fi
fi

"$root/scripts/deps.sh"
# Browser tests drive Debian's chromium through playwright-core and audit it with Lighthouse and
# axe, pinned by the lock file; installed again whenever the lock differs from the one installed.
browser=$root/tests/browser
if ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.quillbook-lock"; then
  (cd "$browser" && npm ci --no-audit --no-fund)
  cp "$browser/package-lock.json" "$browser/node_modules/.quillbook-lock"
fi

# Sanitizer builds: optimised just enough to keep the tests quick, line tables for the reports.
# They use g++: clang 16 miscompiles the server's Asio coroutines when several threads resume
# them (a frame is touched after another thread has resumed and freed it).
sanitized=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")

configure() {  # build directory, cmake arguments...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DQB_WERROR=ON "$@" >/dev/null
}

db_started=0
start_db() {
  [ $db_started -eq 1 ] && return
  db_started=1
  # A fresh private MariaDB for this run, thrown away on exit (see "Tests and the private
  # database" in the README).
  mkdir -p "$root/.local"
  test_db=$(mktemp -d "$root/.local/test-db.XXXXXX")
  trap '"$root/scripts/db.sh" stop "$test_db" || true; rm -rf "$test_db"' EXIT
  "$root/scripts/db.sh" start "$test_db"
  # shellcheck disable=SC1091
  . "$test_db/env"
  export QB_TEST_DB_HOST=$DB_HOST QB_TEST_DB_PORT=$DB_PORT QB_TEST_DB_USER=$DB_USER \
    QB_TEST_DB_PASSWORD=$DB_PASSWORD QB_TEST_DB_NAME=$DB_NAME \
    QB_TEST_DB_ADMIN_USER=$DB_ADMIN_USER QB_TEST_DB_ADMIN_PASSWORD=$DB_ADMIN_PASSWORD \
    QB_TEST_DB_SCRIPT="$root/scripts/db.sh" QB_TEST_DB_REQUIRED=1
}

# The tracked files matching the given patterns, NUL-separated; when this is no git checkout,
# every such file below the root outside build and dependency directories.
tracked() {  # patterns...
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z -- "$@"
  else
    local names=() p
    for p in "$@"; do names+=(-o -name "$p"); done
    (cd "$root" && find . \( -path './build*' -o -path '*/node_modules' -o -path './.local' \) -prune \
      -o \( "${names[@]:1}" \) -type f -print0)
  fi
}

lint() {
  echo "== Format and shell checks"
  # A CI clone has no base to diff against, so every file is checked, not only changed ones.
  (cd "$root" && tracked '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror)
  (cd "$root" && { tracked '*.sh'; printf '.ci/run\0'; } | xargs -0 shellcheck -x)
}

suite() {  # build directory, cmake arguments...
  local dir=$1
  configure "$@"
  cmake --build "$dir" -j "$jobs"
  start_db
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

if [ $plain -eq 1 ]; then
  lint
  suite "$root/build"
fi

if [ $asan -eq 1 ]; then
  echo "== AddressSanitizer and UBSan"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    suite "$root/build-asan" -DQB_SANITIZE=address -DQB_BENCH=OFF "${sanitized[@]}"
fi

if [ $tsan -eq 1 ]; then
  echo "== ThreadSanitizer"
  dir="$root/build-tsan"
  # The fibers, the framework, the page cache, the database pool, the logger and the rate limiter.
  concurrent=(fiber_test http_server_test http_ctx_test http_static_test
    ttl_memory_cache_test db_unit_test db_test db_limits_test logger_test ratelimit_test)
  configure "$dir" -DQB_SANITIZE=thread -DQB_BENCH=OFF "${sanitized[@]}"
  cmake --build "$dir" -j "$jobs" --target "${concurrent[@]}"
  start_db
  for t in "${concurrent[@]}"; do
    bin=$(find "$dir" -type f -name "$t" -perm -u+x | head -n 1)
    rel=${bin#"$dir"/}
    echo "-- $t"
    # Like ctest: in the test's source directory.
    (cd "$root/$(dirname "$rel")" &&
      TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} "$bin" --gtest_brief=1)
  done
fi

if [ $fuzz -eq 1 ]; then
  echo "== Fuzz targets"
  dir="$root/build-fuzz"
  configure "$dir" -DCMAKE_CXX_COMPILER=clang++-16 -DQB_FUZZ=ON -DQB_BENCH=OFF "${sanitized[@]}"
  cmake --build "$dir" -j "$jobs" --target qb_fuzz_targets
  "$root/fuzz/smoke.sh" "$dir" "${QB_FUZZ_SECONDS:-20}"
fi

if [ $tidy -eq 1 ]; then
  echo "== clang-tidy"
  dir="$root/build-tidy"
  # Configured with clang, whose flags clang-tidy understands, with the benchmarks and the fuzz
  # targets so that every source has its compile command; nothing needs building.
  configure "$dir" -DCMAKE_CXX_COMPILER=clang++-16 -DQB_BENCH=ON -DQB_FUZZ=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  sources=()
  while IFS= read -r -d '' f; do
    f="$root/${f#./}"
    # A source the build does not compile would pass unchecked.
    if ! grep -qF "\"file\": \"$f\"" "$dir/compile_commands.json"; then
      echo "clang-tidy: $f is compiled by no target" >&2
      exit 1
    fi
    sources+=("$f")
  done < <(tracked '*.cpp')
  run-clang-tidy-16 -quiet -p "$dir" -j "$jobs" "${sources[@]}"
fi
