#!/bin/sh
# check_exports.sh catches each way the header, the map and the library
# can part: copies of the header and the map with one fault each, checked
# against the real library, must fail with a line naming the fault; the
# untouched copies must pass.
# usage: check_exports_test.sh CHECK_EXPORTS LIBRARY HEADER MAP
set -u
check=$1 lib=$2 header=$3 map=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

# expect NAME WORDS HEADER_SED MAP_SED: the copies edited by the two sed
# scripts fail the check with a line holding WORDS (none: they pass).
expect() {
    sed "$3" "$header" >"$tmp/vantor.h"
    sed "$4" "$map" >"$tmp/vantor.map"
    out=$(sh "$check" "$lib" "$tmp/vantor.h" "$tmp/vantor.map" 2>&1)
    status=$?
    if [ -z "$2" ]; then
        [ "$status" = 0 ] || { echo "FAIL: $1: $out"; failed=1; }
    elif [ "$status" = 0 ]; then
        echo "FAIL: $1: passed: $out"
        failed=1
    elif ! printf '%s\n' "$out" | grep -qF -- "$2"; then
        echo "FAIL: $1: no line with '$2' in: $out"
        failed=1
    fi
}

# TEXT inserted before the header's last line (a sed script).
add() {
    printf '$i\\\n%s\n' "$(printf '%s\n' "$1" | sed '$!s/$/\\/')"
}
# Added to the globals of the map's node VANTOR_0.3.
add_to_node3() {
    printf '/^VANTOR_0.3 {/,/}/s/global:/global: %s;/\n' "$1"
}

expect "as they are" "" "" ""
expect "a function in no node, declared over two lines" \
    "Vantor_extra: declared in vantor.h, but in no node" \
    "$(add 'VANTOR_API int
Vantor_extra(void);')" ""
expect "a variable in no node" \
    "vantor_flags: declared in vantor.h, but in no node" \
    "$(add 'extern VANTOR_API int vantor_flags[4];')" ""
expect "a name in two nodes" \
    "Vantor_publish: in more than one node" "" "$(add_to_node3 Vantor_publish)"
expect "a name of the map the header lacks" \
    "Vantor_gone: in vantor.map, but not declared" "" \
    "$(add_to_node3 Vantor_gone)"
expect "a pattern in the map" "'Vantor_*' is a pattern" "" \
    "$(add_to_node3 'Vantor_*')"
expect "a name moved to another node than the library's" \
    "does not export Vantor_get_stats@@VANTOR_0.1" "" \
    '/Vantor_get_stats;/d; s/Vantor_new;/Vantor_new; Vantor_get_stats;/'
expect "a declaration commented out" \
    "deserialize_errmsg: in vantor.map, but not declared" \
    "s:^VANTOR_API int deserialize_errmsg.*:/* & */:" ""

[ "$failed" = 0 ] && echo "check_exports.sh catches every fault"
exit "$failed"
