#!/usr/bin/env bash
# The main job: installs what the demo needs when it is missing, builds the
# library, the demo programs and the Python module, starts the reference
# server with its embedded default database on a free port, and runs the
# demo against it. Set-up and build output go to build/demo-build.log; the
# user sees one line per step, then the demo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
mkdir -p build
log=build/demo-build.log
: > "$log"
jobs=$(nproc 2>/dev/null || echo 2)
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# step TEXT COMMAND...: says what it does, runs it into the log, says how long it took.
step() {
  local text=$1 start=$SECONDS
  shift
  printf '==> %s ... ' "$text"
  if ! "$@" >> "$log" 2>&1; then
    echo "failed after $((SECONDS - start)) s; the end of $log:"
    tail -n 40 "$log"
    exit 1
  fi
  echo "$((SECONDS - start)) s"
}

echo "libpantucore demo: the set-up and build output goes to $log"
step "checking the packages the demo needs (compiler, CMake, OpenSSL, Python headers), installing any missing" \
  scripts/install-deps.sh demo
step "configuring the build (cmake)" \
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPANTU_TESTS=OFF -DPANTU_BENCH=OFF -DPANTU_FUZZ=OFF \
  "${launcher[@]}"
step "building the library, the demo programs and the Python module (a few minutes the first time)" \
  cmake --build build -j"$jobs" --target demo offline_demo pantu_python

echo "==> offline: the public header without a server (examples/offline_demo.cpp)"
./build/examples/offline_demo

echo "==> starting the reference server (python3 -m server --port 0)"
portfile=$(mktemp)
python3 -m server --port 0 > "$portfile" 2> build/demo-server.log &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -f "$portfile"' EXIT
for _ in $(seq 100); do
  [ -s "$portfile" ] && break
  kill -0 $server 2>/dev/null || { cat build/demo-server.log; exit 1; }
  sleep 0.1
done
port=$(head -n 1 "$portfile")
echo "reference server listening on port $port"

echo "==> demo (examples/demo.cpp)"
./build/examples/demo 127.0.0.1 "$port"

echo "==> the same story in Python (examples/demo.py)"
PYTHONPATH=build/python python3 examples/demo.py 127.0.0.1 "$port"
