#!/bin/sh
# Builds the libFuzzer targets (fuzz/) with clang in build-fuzz and runs
# each of them for SECONDS (default 60), side by side, then prints what
# each did. Fails when any of them found a crash, a leak, a hang or a
# memory blow-up; the input that did it is left in
# build-fuzz/fuzz-runs/TARGET/artifacts/.
#
#   sh scripts/fuzz.sh [SECONDS]
#
# FUZZ_WORKERS=N runs N processes per target (default 1); JOBS=N builds N
# at a time. The build fails on a warning, as the test builds do. Inputs
# found on the way go to build-fuzz/fuzz-runs/TARGET/corpus, never into
# the seeds in fuzz/corpus/TARGET, which are kept small by hand.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${1:-60}
workers=${FUZZ_WORKERS:-1}
build=build-fuzz

sh scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVANTOR_BUILD_TESTS=OFF -DVANTOR_WERROR=ON
cmake --build "$build" --target fuzzers ${JOBS:+-j "$JOBS"}

targets=$(cd "$build/fuzz" && ls -- *_fuzzer | sed 's/_fuzzer$//')
[ -n "$targets" ] || { echo "fuzz: no fuzzers were built" >&2; exit 1; }

# run TARGET: fuzzes it in the background, logging to its run directory.
run() {
    t=$1
    dir=$top/$build/fuzz-runs/$t
    # Findings of an earlier run are the user's to keep (as regression
    # inputs in fuzz/corpus/TARGET); each run reports only its own.
    rm -rf "$dir/artifacts" "$dir"/*.log "$dir"/*.out "$dir/rc"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    # A request left unanswered times out after 10 s inside the target;
    # anything slower than 30 s on one input is a hang of its own.
    set -- -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/" \
        "$dir/corpus" "$top/fuzz/corpus/$t"
    if [ "$workers" -gt 1 ]; then
        set -- -jobs="$workers" -workers="$workers" "$@"
    fi
    (
        cd "$dir"
        rc=0
        "$top/$build/fuzz/${t}_fuzzer" "$@" >"$dir/$t.out" 2>&1 || rc=$?
        echo "$rc" >"$dir/rc"
    ) &
}

# report LOGS: what a failing fuzzer said of its fault, whole: from the
# sanitizer's or libFuzzer's first ERROR line (the stacks, the shadow
# bytes, the input) to the end of each log; the last lines of a log that
# has none.
report() {
    # shellcheck disable=SC2086
    for log in $1; do
        echo "--- $log"
        if grep -q -E '^==[0-9]+== *ERROR: |runtime error: ' "$log"; then
            awk '/^==[0-9]+== *ERROR: |runtime error: / { on = 1 } on' "$log"
        else
            tail -n 40 "$log"
        fi
    done
}

echo "fuzz: running $(echo $targets) for ${seconds} s each, $workers" \
    "process(es) per target"
for t in $targets; do
    run "$t"
done
wait

failed=0
for t in $targets; do
    dir=$build/fuzz-runs/$t
    # With several workers each writes fuzz-N.log, which the parent's
    # output repeats.
    logs=$(ls "$dir"/fuzz-*.log 2>/dev/null || echo "$dir/$t.out")
    # shellcheck disable=SC2086
    runs=$(cat $logs | sed -n 's/^stat::number_of_executed_units: *//p' |
        awk '{n += $1} END {print n + 0}')
    found=$(ls "$dir/corpus" | wc -l)
    seeds=$(ls "fuzz/corpus/$t" | wc -l)
    bytes=$(cat "$dir"/corpus/* "fuzz/corpus/$t"/* 2>/dev/null | wc -c)
    findings=$(ls "$dir/artifacts" | wc -l)
    printf '%-16s %12s runs  corpus %d inputs (%d seeds + %d found, %d bytes)\n' \
        "$t" "$runs" $((seeds + found)) "$seeds" "$found" "$bytes"
    if [ "$(cat "$dir/rc")" != 0 ] || [ "$findings" != 0 ]; then
        failed=1
        echo "fuzz: $t FAILED; inputs in $dir/artifacts:" >&2
        ls "$dir/artifacts" >&2
        report "$logs" >&2
    fi
done
exit "$failed"
