#!/usr/bin/env bash
# The test command: installs what is missing, then builds and tests in three
# trees: build/ (the normal build: every test, the libFuzzer targets compiled
# with clang and run briefly on their corpora, the API reference),
# build-asan/ (-fsanitize=address,undefined: the tests again, plus the
# mutating proxy) and build-tsan/ (ThreadSanitizer: the tests where threads
# meet). One line per step with its time; compiler and test output go to
# <tree>/logs/ and the end of a failed step's log is shown. Last come a
# summary table and the line "all: N passed, N failed". Exit status 0 only
# when every step passed and the tests left nothing behind: in their own
# temporary folder (build/test-tmp, their TMPDIR), in /tmp or in /dev/shm.
set -uo pipefail

# ---- what the steps run: extend these one line at a time ---------------------
# The integration tests that also run under ThreadSanitizer (gtest names).
TSAN_TESTS=(
  Session.EightThreadsShareOneConnection
  SqlSession.EightThreadsEachWithTheirOwnCursor
  SqlSession.TwoCursorsInterleaveFetches
  SqlSession.RowsDroppedInAnotherThreadWhileTheirStatementRunsAgain
  Gateway.EightConcurrentSessions
  'Links/SharedConnection.*'
)
# The programs the ThreadSanitizer step builds.
TSAN_TARGETS=(integration_tests)
# Fuzz targets need no line here: every fuzz/<name>/ folder is one, and its
# smoke run is a ctest item labelled "fuzz" (the fuzz step runs those).
# Packages: scripts/install-deps.sh.

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Tests run with a /tmp and /dev/shm of their own (a private mount namespace,
# when the machine allows one), so that what they leave behind is theirs
# alone, and is gone afterwards even when the check fails.
# A clone that itself lives in /tmp or /dev/shm would vanish under the
# private mounts: there, and wherever the machine allows no namespace, the
# shared /tmp and /dev/shm are searched only for the names the tests use
# (see leftover_names).
case "$root/" in /tmp/* | /dev/shm/*) PANTU_TEST_NAMESPACE=${PANTU_TEST_NAMESPACE:-0} ;; esac
if [ -z "${PANTU_TEST_NAMESPACE:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare > /dev/null &&
   unshare -m true 2> /dev/null; then
  PANTU_TEST_NAMESPACE=1 exec unshare -m --propagation private "$0" "$@"
fi
if [ "${PANTU_TEST_NAMESPACE:-}" = 1 ]; then
  mount -t tmpfs -o mode=1777 pantu-test-tmp /tmp && mount -t tmpfs -o mode=1777 pantu-test-shm /dev/shm ||
    { echo "cannot mount a private /tmp and /dev/shm" >&2; exit 1; }
  private_tmp=1
else
  private_tmp=0
fi
# Everything the builds and tests write to temporary files goes to a folder
# of their own in the build tree (TMPDIR, from the first build on: the tests,
# their harnesses, the reference server and the compilers honour it),
# emptied here and checked at the end.
test_tmp="$root/build/test-tmp"
rm -rf "$test_tmp"
mkdir -p "$test_tmp" || { echo "cannot make $test_tmp" >&2; exit 1; }

jobs=$(nproc 2> /dev/null || echo 2)
# Every option is given, so that a tree the demo configured (without tests)
# comes back whole.
configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPANTU_TESTS=ON)
if command -v ccache > /dev/null; then
  configure+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths relative to the clone, so that another clone of the tree (a CI
  # run, a second work tree) finds what this one compiled.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
else
  configure+=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
fi

# ---- steps --------------------------------------------------------------------
step_names=() step_times=() step_tests=() step_results=()
passed=0 failed=0 failures=0
started=$SECONDS

record() {  # name seconds tests result
  step_names+=("$1") step_times+=("$2") step_tests+=("$3") step_results+=("$4")
}

# Counts from the end of a ctest log ("95% tests passed, 1 tests failed out of 20")
# or of a gtest log ("[  PASSED  ] 4 tests." / "[  FAILED  ] 1 test,").
count_tests() {  # log -> "passed failed" (empty when the log holds no summary)
  local log=$1 line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local bad total
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<< "$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<< "$line")
    echo "$((total - bad)) $bad"
    return
  fi
  local good bad
  good=$(grep -E '^\[  PASSED  \] [0-9]+ tests?' "$log" | tail -n 1 | sed -E 's/.*\] ([0-9]+) .*/\1/')
  bad=$(grep -E '^\[  FAILED  \] [0-9]+ tests?,' "$log" | tail -n 1 | sed -E 's/.*\] ([0-9]+) .*/\1/')
  if [ -n "$good" ] || [ -n "$bad" ]; then echo "${good:-0} ${bad:-0}"; fi
}

# run_step NAME LOG [tests] -- COMMAND...: one line for the step, its output in LOG.
run_step() {
  local name=$1 log=$2 counted=0
  shift 2
  if [ "$1" = tests ]; then counted=1; shift; fi
  [ "$1" = -- ] && shift
  mkdir -p "$(dirname "$log")"
  printf '  %-38s' "$name"
  local start=$SECONDS rc=0
  "$@" > "$log" 2>&1 < /dev/null || rc=$?
  local took=$((SECONDS - start)) tests="" counts="" good=0 bad=0
  if [ $counted = 1 ]; then
    counts=$(count_tests "$log")
    if [ -n "$counts" ]; then
      read -r good bad <<< "$counts"
    elif [ $rc -ne 0 ]; then
      bad=1  # no summary: the run itself broke
    fi
    [ $rc -ne 0 ] && [ "$bad" -eq 0 ] && bad=1
    passed=$((passed + good)) failed=$((failed + bad))
    tests="$good passed, $bad failed"
  fi
  if [ $rc -eq 0 ]; then
    printf '%6d s  %s\n' "$took" "$tests"
    record "$name" "$took" "$tests" ok
  else
    printf '%6d s  FAILED %s (log: %s)\n' "$took" "$tests" "${log#"$root"/}"
    tail -n 60 "$log" | sed 's/^/    | /'
    record "$name" "$took" "$tests" FAILED
    failures=$((failures + 1))
  fi
  return $rc
}

skip_step() {  # name reason
  printf '  %-38s    --  skipped: %s\n' "$1" "$2"
  record "$1" "" "" "skipped ($2)"
}

in_dir() { local dir=$1; shift; (cd "$dir" && "$@"); }

# What the tests could have left: anything in their own folder; in a private
# /tmp and /dev/shm, anything at all; in the machine's, only what carries the
# names the tests use (pantu-* folders, should a test ignore TMPDIR, and the
# shared-memory channel's segments, zbusshm.*), so that other programs'
# files never fail the run.
leftover_names() {
  find "$test_tmp" -mindepth 1 -maxdepth 1 2> /dev/null
  if [ "$private_tmp" = 1 ]; then
    find /tmp /dev/shm -mindepth 1 -maxdepth 1 2> /dev/null
  else
    find /tmp -mindepth 1 -maxdepth 1 -name 'pantu-*' 2> /dev/null
    find /dev/shm -mindepth 1 -maxdepth 1 -name 'zbusshm.*' 2> /dev/null
  fi
}
tmp_entries() { leftover_names | sort; }
if [ "$private_tmp" = 1 ]; then
  tmp_scope="build/test-tmp and a private /tmp and /dev/shm"
else
  tmp_scope="build/test-tmp, /tmp/pantu-*, /dev/shm/zbusshm.*"
fi

echo "==> libpantucore: build/, build-asan/ (address and undefined-behaviour sanitizers), build-tsan/ (ThreadSanitizer)"
echo "    each step's output in <tree>/logs/; compiler cache: $(command -v ccache > /dev/null && echo ccache || echo none)"
mkdir -p build/logs build-asan/logs build-tsan/logs
tmp_before=$(tmp_entries)

run_step "install what is missing" build/logs/deps.log -- scripts/install-deps.sh
export TMPDIR="$test_tmp"

# -- build/: everything, every test, the fuzz targets, the API reference ------
if run_step "configure build" build/logs/configure.log -- cmake -S . -B build "${configure[@]}" -DPANTU_BENCH=ON -DPANTU_FUZZ=ON; then
  built=1
  # The nested clang build of the fuzz targets first, so its time shows apart.
  if grep -q '^pantu_fuzzers' <(cmake --build build --target help 2> /dev/null | sed 's/^\.\.\. //'); then
    run_step "build build/fuzz-clang (clang)" build/logs/build-fuzz.log -- \
      cmake --build build -j"$jobs" --target pantu_fuzzers || built=0
  fi
  run_step "build build" build/logs/build.log -- cmake --build build -j"$jobs" || built=0
  if [ $built = 1 ]; then
    run_step "ctest build" build/logs/ctest.log tests -- \
      in_dir build ctest --output-on-failure -j"$jobs" --timeout 900 -LE fuzz
    run_step "fuzz (each target 30 s)" build/logs/fuzz.log tests -- \
      in_dir build ctest --output-on-failure -j"$jobs" --timeout 300 -L fuzz
    # The API reference builds from the header's comments without a warning.
    run_step "docs" build/logs/docs.log -- cmake --build build --target docs
  else
    skip_step "ctest build" "the build failed"
  fi
fi

# -- build-asan/: the tests again with the address and undefined-behaviour sanitizers
if run_step "configure build-asan" build-asan/logs/configure.log -- \
     cmake -S . -B build-asan "${configure[@]}" -DPANTU_SANITIZE=ON -DPANTU_FUZZ=OFF -DPANTU_BENCH=OFF; then
  if run_step "build build-asan" build-asan/logs/build.log -- cmake --build build-asan -j"$jobs"; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_step "ctest build-asan" build-asan/logs/ctest.log tests -- \
      in_dir build-asan ctest --output-on-failure -j"$jobs" --timeout 900
  else
    skip_step "ctest build-asan" "the build failed"
  fi
fi

# -- build-tsan/: the tests where threads meet, under ThreadSanitizer ----------
if run_step "configure build-tsan" build-tsan/logs/configure.log -- \
     cmake -S . -B build-tsan "${configure[@]}" -DPANTU_TSAN=ON -DPANTU_FUZZ=OFF -DPANTU_BENCH=OFF; then
  if run_step "build build-tsan" build-tsan/logs/build.log -- \
       cmake --build build-tsan -j"$jobs" --target "${TSAN_TARGETS[@]}"; then
    tsan_filter=$(IFS=:; echo "${TSAN_TESTS[*]}")
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      run_step "threads build-tsan" build-tsan/logs/tsan.log tests -- \
      in_dir build-tsan ./tests/integration/integration_tests --gtest_filter="$tsan_filter"
  else
    skip_step "threads build-tsan" "the build failed"
  fi
fi

# -- nothing left behind ----------------------------------------------------------
leftovers=$(comm -13 <(echo "$tmp_before") <(tmp_entries))
printf '  %-38s' "nothing left behind"
if [ -z "$leftovers" ]; then
  printf '%6s    (%s)\n' "" "$tmp_scope"
  record "nothing left behind" "" "" ok
else
  printf '%6s    FAILED: the tests left, in %s:\n' "" "$tmp_scope"
  sed 's/^/    | /' <<< "$leftovers"
  record "nothing left behind" "" "" FAILED
  failures=$((failures + 1))
fi

# ---- summary ----------------------------------------------------------------------
total=$((SECONDS - started))
echo
echo "==> summary (wall time ${total} s)"
printf '  %-38s %7s  %-24s %s\n' step time tests result
for i in "${!step_names[@]}"; do
  t=${step_times[$i]}
  printf '  %-38s %7s  %-24s %s\n' "${step_names[$i]}" "${t:+$t s}" "${step_tests[$i]}" "${step_results[$i]}"
done
printf '  %-38s %7s  %-24s %s\n' total "$total s" "$passed passed, $failed failed" \
  "$([ $failures -eq 0 ] && echo ok || echo "$failures step(s) failed")"
echo "tests ran in build/ (normal), build-asan/ (address and undefined-behaviour sanitizers) and build-tsan/ (ThreadSanitizer)"
[ $failures -gt 0 ] && [ $failed -eq 0 ] && failed=$failures  # a broken build or a leftover fails the run too
echo "all: $passed passed, $failed failed"
[ $failures -eq 0 ]
