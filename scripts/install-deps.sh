#!/usr/bin/env bash
# Installs what building and testing libpantucore needs on a fresh Debian
# machine (run as root), and prepares the machine state the tests use: the
# 8-bit system locales. Safe to run again: it only installs what is missing.
#
#   scripts/install-deps.sh        everything the test command needs
#   scripts/install-deps.sh demo   only what the demo needs (scripts/demo.sh)
#   scripts/install-deps.sh peers  only the peers bench/peers/run_peers.py
#                                  compares against (it installs them too)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

# What the demo needs: a compiler, CMake, OpenSSL (the TLS link) and Python
# with its headers (the pantu module). One package a line.
demo_packages=(
  build-essential
  cmake
  g++
  libssl-dev
  python3
  python3-dev
)
# What the tests need besides. One package a line.
test_packages=(
  binutils
  ccache
  chromium
  clang
  doxygen
  libbenchmark-dev
  libclang-rt-14-dev
  libgmock-dev
  libgtest-dev
  locales
  openssl
  pkg-config
  python3-myst-parser
  python3-pandas
  python3-setuptools
  python3-sphinx
  python3-venv
  python3-wheel
)
# The peer comparison's server and drivers, run by hand, never by the tests
# (the same list as PACKAGES in bench/peers/run_peers.py). One package a line.
peer_packages=(
  libpq-dev
  postgresql
  python3-asyncpg
  python3-matplotlib
  python3-psycopg
  python3-psycopg2
)

case "${1:-}" in
  demo) packages=("${demo_packages[@]}") ;;
  peers) packages=("${peer_packages[@]}") ;;
  *) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages and not root: run this script as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
else
  echo "every package is installed: ${packages[*]}"
fi

python3 -c 'import sqlite3, ssl' || { echo "python3 lacks sqlite3 or ssl" >&2; exit 1; }

if [ "${1:-}" != demo ] && [ -x "$here/gen-locales.sh" ]; then
  "$here/gen-locales.sh"
fi
