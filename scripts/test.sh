#!/bin/sh
# Builds and runs the whole test suite on a fresh machine: once in a plain
# build, once under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# concurrent parts once more under ThreadSanitizer; then runs every fuzzer
# briefly.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

sh scripts/install-deps.sh
jobs=$(nproc)

# run DIR CTEST_ARGS -- CMAKE_ARGS
run() {
    dir=$1
    shift
    ctest_args=
    while [ "$1" != -- ]; do
        ctest_args="$ctest_args $1"
        shift
    done
    shift
    echo "=== $dir: $*"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j "$jobs"
    # shellcheck disable=SC2086
    (cd "$dir" && ctest -j "$jobs" --output-on-failure $ctest_args)
}

run build --
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run build-asan -- -DVANTOR_SANITIZE=address,undefined
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The slow-service case answers 1200 ms late against the client's 3000 ms
# timeout; ThreadSanitizer's slowdown of both processes can push answers
# past it, so it runs in the two builds above only.
run build-tsan -L concurrent -E SlowService -- -DVANTOR_SANITIZE=thread

# Every fuzzer for a minute: a new crash fails the run.
sh scripts/fuzz.sh 60
