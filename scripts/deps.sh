#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing quillbook need, skipping the
# ones already there. Safe to run again and again.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev libboost-context1.81-dev libmariadb-dev nlohmann-json3-dev libssl-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # Markdown (CommonMark with GitHub's extensions)
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  # compression of answers (gzip, brotli)
  zlib1g-dev libbrotli-dev
  # search: Xapian with its Snowball stemmers
  libxapian-dev
  # sanitizer and fuzzing builds
  clang-16 libclang-rt-16-dev
  # checks of the test command: formatting, shell scripts, clang-tidy (--tidy)
  clang-format shellcheck clang-tidy-16
  # running: private database server, tools the scripts use
  mariadb-server mariadb-client openssl procps iproute2 psmisc
  # tests: SMTP server, browser, load balancer; benchmarks: load generator and reference server
  python3 python3-aiosmtpd python3-feedparser chromium fonts-dejavu-core nginx-light wrk
  # the stacks of a server that did not start, in an end-to-end test's failure
  gdb
  # the Galera cluster (its state transfers stream mariadb-backup through socat), the balancer
  # in front of it, and backups
  galera-4 mariadb-backup socat haproxy gzip
  # the Prometheus exposition's checks: promtool and a real server that scrapes it
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The browser tests run on Node.js; take Debian's only when the machine has none.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
