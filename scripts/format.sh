#!/bin/sh
# Checks that every tracked C and C++ file is laid out as .clang-format
# says, and names the files that are not; with --fix, rewrites them in
# place. Only files git tracks are looked at: nothing generated (the table
# code flatc writes lives in the build directories) and nothing of anyone
# else's is among them.
#
#   sh scripts/format.sh          # check; exit status 1 names the files
#   sh scripts/format.sh --fix    # rewrite the files that are off
#
# The layout is clang-format 14's, Debian 12's (scripts/install-deps.sh
# installs it); another version may break some lines differently.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

fix=false
case ${1:-} in
'') ;;
--fix) fix=true ;;
*)
    echo "usage: sh scripts/format.sh [--fix]" >&2
    exit 2
    ;;
esac

if ! command -v clang-format >/dev/null 2>&1; then
    echo "format: clang-format is not installed (sh scripts/install-deps.sh)" >&2
    exit 2
fi
version=$(clang-format --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [ "$version" != 14 ]; then
    echo "format: note: clang-format ${version:-of unknown version}, not 14;" \
        "its layout may differ from the tree's" >&2
fi

# The tracked files that exist in the working tree (one deleted but not
# yet committed is left out), one per line.
files=$(git ls-files -- '*.c' '*.h' '*.cpp' '*.h.in' |
    while IFS= read -r f; do
        if [ -f "$f" ]; then
            printf '%s\n' "$f"
        fi
    done)
if [ -z "$files" ]; then
    echo "format: no C or C++ files tracked" >&2
    exit 2
fi

# clang-format reports each line it would change as FILE:LINE:COL: error.
rc=0
out=$(printf '%s\n' "$files" | tr '\n' '\0' |
    xargs -0 clang-format --dry-run --Werror 2>&1) || rc=$?
offenders=$(printf '%s\n' "$out" |
    sed -n 's/^\(.*\):[0-9][0-9]*:[0-9][0-9]*: error: .*/\1/p' | sort -u)
if [ -z "$offenders" ]; then
    if [ "$rc" != 0 ]; then
        # Failed, but not over the layout: a bad .clang-format, say.
        printf '%s\n' "$out" >&2
        echo "format: clang-format failed (exit status $rc)" >&2
        exit 2
    fi
    echo "format: $(printf '%s\n' "$files" | wc -l) files as .clang-format" \
        "lays them out"
    exit 0
fi
if $fix; then
    printf '%s\n' "$offenders" | tr '\n' '\0' | xargs -0 clang-format -i
    printf '%s\n' "$offenders" | sed 's/^/format: rewrote /'
    exit 0
fi
printf '%s\n' "$offenders" | sed 's/^/format: not as .clang-format lays it out: /'
echo "format: clang-format --dry-run FILE shows how;" \
    "sh scripts/format.sh --fix rewrites them"
exit 1
