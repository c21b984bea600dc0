#!/usr/bin/env bash
# The test command: installs what is missing, then builds everything and runs
# every test twice: in a normal build (build/) and in a build with
# -fsanitize=address,undefined (build-asan/). The normal build also compiles
# the libFuzzer targets with clang and runs each briefly on its corpus.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local dir="$1"; shift
  echo "==> configure $dir $*"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  echo "==> build $dir"
  cmake --build "$dir" -j"$jobs"
  echo "==> test $dir"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900)
}

run_suite build
# The API reference builds from the header's comments without a warning.
cmake --build build --target docs
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DPANTU_SANITIZE=ON -DPANTU_FUZZ=OFF -DPANTU_BENCH=OFF
# Threads meet on a shared connection and in the gateway's concurrent
# sessions: those tests also run under ThreadSanitizer.
echo "==> configure build-tsan (ThreadSanitizer, shared-connection and gateway-session tests)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPANTU_TSAN=ON -DPANTU_FUZZ=OFF -DPANTU_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target integration_tests
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ./tests/integration/integration_tests --gtest_filter='Session.EightThreadsShareOneConnection:SqlSession.EightThreadsEachWithTheirOwnCursor:SqlSession.TwoCursorsInterleaveFetches:Gateway.EightConcurrentSessions:Links/SharedConnection.*')
echo "==> all tests passed in the normal and the sanitizer build"
