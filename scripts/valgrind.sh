#!/bin/sh
# Runs every test program of the suite once under valgrind's memcheck, in a
# plain build (build-faults): each program whole, in a private mount
# namespace of its own (scripts/run-isolated.sh), with the processes it
# starts (vantord, the fault service) checked as well; the mosquitto
# brokers the tests start are not ours and run natively.
#
#   sh scripts/valgrind.sh [REGEX]     only the programs whose name matches
#
# The run fails when memcheck reports an error (invalid access, use of
# uninitialised memory, a definite or indirect leak) in a program or in a
# process it started. Failed tests are listed but do not fail the run:
# under valgrind everything is some 20 to 50 times slower, while the
# client's timeouts stay at 3 s, so the load tests cannot all keep up;
# they are checked at full speed by scripts/test.sh. scripts/valgrind.supp
# hides two leaks inside nng 1.5.2 and nothing else. Reports are in
# build-faults/valgrind/PROGRAM/PID.log, test output in .../output.txt.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=build-faults
only=${1:-.}

sh scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"

programs=$(find "$build/tests" -type f -perm -u+x -name '*_test' |
    grep -E -- "$only" | sort)
[ -n "$programs" ] || { echo "valgrind: no test programs" >&2; exit 1; }

failed=
for p in $programs; do
    name=$(basename "$p")
    logs=$build/valgrind/$name
    rm -rf "$logs"
    mkdir -p "$logs"
    start=$(date +%s)
    rc=0
    sh scripts/run-isolated.sh valgrind --tool=memcheck --error-exitcode=99 \
        --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=definite,indirect \
        --trace-children=yes --trace-children-skip='*/mosquitto*' \
        --suppressions="$top/scripts/valgrind.supp" \
        --log-file="$top/$logs/%p.log" \
        "$p" >"$logs/output.txt" 2>&1 || rc=$?
    # Children report in their own logs; their exit status may not reach
    # the test program's.
    errors=$(grep -h 'ERROR SUMMARY' "$logs"/*.log |
        awk '{ n += $4 } END { print n + 0 }')
    result=ok
    if [ "$errors" != 0 ]; then
        result="$errors memcheck errors"
        failed="$failed $name"
    fi
    if [ "$rc" != 0 ] && [ "$rc" != 99 ]; then
        tests=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\),* .*ms)$/\1/p' "$logs/output.txt" |
            sort -u | tr '\n' ' ')
        result="$result; tests failed: ${tests:-exit $rc}"
    fi
    printf '%-24s %4d s  %s\n' "$name" $(($(date +%s) - start)) "$result"
done

if [ -n "$failed" ]; then
    echo "valgrind: memcheck errors in:$failed (see $build/valgrind/)" >&2
    exit 1
fi
echo "valgrind: no memcheck errors"
