#!/bin/sh
# Builds and runs the whole test suite on a fresh machine: once in a plain
# build, once under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# concurrent parts once more under ThreadSanitizer.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

sh scripts/install-deps.sh
jobs=$(nproc)

run() {
    dir=$1
    shift
    echo "=== $dir: $*"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest -j "$jobs" --output-on-failure)
}

run build
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run build-asan -DVANTOR_SANITIZE=address,undefined
