#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and the demo,
# starts the reference server with its embedded default database on a free
# port, and runs the demo against it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# Set-up and build output go to a log: the user sees the demo, not compiler lines.
mkdir -p build
log=build/demo-build.log
echo "==> installing what is missing and building (output in $log)"
if ! { scripts/install-deps.sh &&
       cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target demo offline_demo pantu_python; } > "$log" 2>&1; then
  echo "the build failed; the end of $log:"
  tail -n 40 "$log"
  exit 1
fi

echo "==> offline: the public header without a server"
./build/examples/offline_demo

echo "==> starting the reference server"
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

echo "==> demo"
./build/examples/demo 127.0.0.1 "$port"

echo "==> the same story in Python (examples/demo.py)"
PYTHONPATH=build/python python3 examples/demo.py 127.0.0.1 "$port"
