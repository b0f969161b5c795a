#!/bin/sh
# Checks the layout of the code, then builds and runs the whole test suite
# on a fresh machine: once in a plain build (there each test program runs
# once more whole, scripts/run-whole.sh), once under AddressSanitizer
# and UndefinedBehaviorSanitizer, and the concurrent parts once more under
# ThreadSanitizer; then runs every fuzzer briefly. Every build fails on a
# warning (VANTOR_WERROR). Ends with one line saying what ran and how it
# went; a step that fails ends the run at once, with a line naming it.
# JOBS=N builds and tests N at a time (default: the number of processors).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# The step under way and what it is doing, and the steps that passed, for
# the closing line.
step='' phase='' passed=''
finish() {
    rc=$?
    if [ "$rc" = 0 ]; then
        echo "test.sh: $passed: all passed"
    else
        echo "test.sh: $step FAILED${phase:+ while $phase} (exit status" \
            "$rc)${passed:+; passed before it: $passed}"
    fi
}
trap finish EXIT

# begin NAME [PHASE]: the step NAME starts or goes on; passed: it passed.
begin() {
    step=$1 phase=${2:-}
}
passed() {
    passed=${passed:+$passed, }$step
    phase=
}

begin install-deps
sh scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}

# The layout first: it takes a second, and tells of a file left unformatted
# before any build does.
begin format
sh scripts/format.sh
passed

# run NAME DIR CTEST_ARGS -- CMAKE_ARGS
run() {
    name=$1 dir=$2
    shift 2
    ctest_args=
    while [ "$1" != -- ]; do
        ctest_args="$ctest_args $1"
        shift
    done
    shift
    echo "=== $name in $dir: $*"
    begin "$name" configuring
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVANTOR_WERROR=ON "$@"
    begin "$name" building
    cmake --build "$dir" -j "$jobs"
    begin "$name" testing
    # shellcheck disable=SC2086
    (cd "$dir" && ctest -j "$jobs" --output-on-failure $ctest_args)
    passed
}

run plain build --
# ctest ran each case alone; now each program whole, every case in one
# process, so that cases sharing the process's state show up.
begin "whole programs (plain)"
JOBS=$jobs sh scripts/run-whole.sh build
passed
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run asan+ubsan build-asan -- -DVANTOR_SANITIZE=address,undefined
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The slow-service case answers 1200 ms late against the client's 3000 ms
# timeout; ThreadSanitizer's slowdown of both processes can push answers
# past it, so it runs in the two builds above only.
run "tsan (concurrent)" build-tsan -L concurrent -E SlowService -- \
    -DVANTOR_SANITIZE=thread

# Every fuzzer for a minute: a new crash fails the run.
fuzz_seconds=60
begin "fuzz $fuzz_seconds s"
sh scripts/fuzz.sh "$fuzz_seconds"
passed
