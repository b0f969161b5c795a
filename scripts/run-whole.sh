#!/bin/sh
# Runs every test program of a build whole: all its cases in one process,
# one after the other, as ctest never runs them (ctest runs each case in a
# process of its own). A case that leans on what an earlier one left in
# the process, or leaves behind what breaks a later one, fails here. Each
# program runs in its own namespace (scripts/run-isolated.sh), JOBS of them
# side by side (default: the number of processors); each one's output is in
# BUILD_DIR/whole-runs/PROGRAM.log, and a failing one's failures are shown.
#
#   sh scripts/run-whole.sh BUILD_DIR
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: run-whole.sh BUILD_DIR}" && pwd)
list=$build/test-programs.txt
logs=$build/whole-runs
jobs=${JOBS:-$(nproc)}
# Far beyond the slowest program's minute or two: only a hang gets there.
bound=900

[ -s "$list" ] || {
    echo "run-whole: no test programs listed in $list" >&2
    exit 1
}
rm -rf "$logs"
mkdir -p "$logs"

# One program, from xargs: PROGRAM. Exits 1 when it failed, which makes
# xargs exit 123 once all have run.
one='
    top=$1 logs=$2 bound=$3 program=$4
    name=$(basename "$program")
    log=$logs/$name.log
    start=$(date +%s)
    rc=0
    timeout -k 10 "$bound" sh "$top/scripts/run-isolated.sh" "$program" \
        >"$log" 2>&1 || rc=$?
    took=$(( $(date +%s) - start ))
    case $rc in
    0)
        echo "run-whole: $name: passed ($took s)"
        ;;
    77)
        echo "run-whole: $name: skipped: $(tail -n 1 "$log")"
        ;;
    *)
        [ "$rc" = 124 ] && why="still running after $bound s" ||
            why="exit status $rc"
        {
            echo "run-whole: $name: FAILED, $why ($took s); from $log:"
            # Each failure with what led to it, then how the run ended.
            sed -n "/: Failure\$/,/^\[  FAILED  \]/p" "$log"
            echo "..."
            tail -n 15 "$log"
        } | sed "s/^/  /; 1s/^  //"
        exit 1
        ;;
    esac
'
rc=0
xargs -P "$jobs" -n 1 sh -c "$one" run-whole "$top" "$logs" "$bound" \
    <"$list" || rc=$?
if [ "$rc" != 0 ]; then
    echo "run-whole: some programs failed when run whole" >&2
    exit 1
fi
echo "run-whole: no program failed run whole"
