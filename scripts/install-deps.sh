#!/usr/bin/env bash
# Installs what building and testing libpantucore needs on a fresh Debian
# machine (run as root), and prepares the machine state the tests use: the
# 8-bit system locales. Safe to run again: it only installs what is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

packages=(build-essential cmake g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          libssl-dev openssl python3 python3-dev python3-venv python3-setuptools python3-wheel python3-pandas
          locales binutils pkg-config doxygen)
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
fi

python3 -c 'import sqlite3, ssl' || { echo "python3 lacks sqlite3 or ssl" >&2; exit 1; }

if [ -x "$here/gen-locales.sh" ]; then
  "$here/gen-locales.sh"
fi
