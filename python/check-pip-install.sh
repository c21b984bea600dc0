#!/usr/bin/env bash
# pip install of the package from its source, offline, into a throw-away
# virtual environment, built against this build tree's libpantucore; then
# an import from outside the source tree. Needs an interpreter with
# setuptools and wheel (Debian: python3-setuptools python3-wheel python3-venv).
set -euo pipefail
build="$1"
src="$2"
py=""
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import setuptools, wheel, venv' 2>/dev/null; then py="$candidate"; break; fi
done
if [ -z "$py" ]; then
  echo "no python3 with setuptools and wheel: skipped"
  exit 77
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# A copy, so the build leaves nothing in the source tree.
mkdir "$tmp/src"
cp -r "$src/python/setup.py" "$src/python/pantu" "$src/python/src" "$tmp/src/"
"$py" -m venv --system-site-packages "$tmp/venv"
PANTU_INCLUDE_DIR="$src/include" PANTU_LIBRARY_DIR="$build" \
  "$tmp/venv/bin/pip" install --quiet --no-index --no-build-isolation "$tmp/src"
cd "$tmp"
"$tmp/venv/bin/python" -c 'import pantu; assert pantu.apilevel == "2.0"; assert pantu.Ref(5).value == 5; print("pantu", pantu.__version__, "from", pantu.__file__)'
