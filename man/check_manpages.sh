#!/bin/sh
# Catches the manual pages drifting from the code, in both directions:
# - every option in the --help of vantord, vantor-pub and vantor-status is
#   the term of an entry of its page (a line starting *-x*, *--name*...),
#   and every long option a page shows in bold is one its program knows;
# - every setting of vantord is a key (*name*=) of vantord.conf(5), and
#   every key shown there is a setting;
# - every exported name of the library is in libvantor(3), and every
#   exported function has a .so page in man3 pointing at it, and no other
#   .so page exists.
# usage: check_manpages.sh MAN_SOURCE_DIR ALIAS_DIR VANTORD VANTOR_PUB
#                          VANTOR_STATUS LIBRARY
set -eu
src=$1 aliases=$2 vantord=$3 pub=$4 status=$5 lib=$6
failed=0

fail() {
    echo "$*"
    failed=1
}

# The options of a --help text, one per line: "--topic", "-t", ...
options_of() {
    LC_ALL=C "$1" --help | sed -n 's/^  *\(-[^ ]\([^ ]\| [^ ]\)*\).*/\1/p' |
        sed 's/=[^ ,]*//g; s/, /\n/g'
}

# The long options a page shows in bold: *--name*
entries_of() {
    grep -o '\*--[a-z0-9-]*\*' "$1" | tr -d '*' | sort -u
}

check_page() {
    prog=$1 page=$src/$2
    opts=$(options_of "$prog")
    [ -n "$opts" ] || fail "$prog --help lists no options"
    terms=$(grep '^\*-' "$page")
    for o in $opts; do
        echo "$terms" | grep -qF -- "*$o*" ||
            fail "$2: $o of $(basename "$prog") --help has no entry"
    done
    for o in $(entries_of "$page"); do
        echo "$opts" | grep -qxF -- "$o" ||
            fail "$2: $o is not an option of $(basename "$prog")"
    done
}

check_page "$vantord" vantord.8.scd
check_page "$pub" vantor-pub.1.scd
check_page "$status" vantor-status.1.scd

# vantord's settings are its long options but --config, --help and
# --version.
settings=$(options_of "$vantord" | grep '^--' | sed 's/^--//' |
    grep -vxE 'config|help|version')
conf=$src/vantord.conf.5.scd
for s in $settings; do
    grep -q -- "^\*$s\*=" "$conf" || fail "vantord.conf.5.scd: key $s has no entry"
done
for k in $(grep -o '^\*[a-z0-9-]*\*=' "$conf" | tr -d '*='); do
    echo "$settings" | grep -qxF -- "$k" ||
        fail "vantord.conf.5.scd: $k is not a setting of vantord"
done

# The library's names (NAME@@NODE; the nodes themselves are left out),
# which the export check holds to the header's.
page=$src/libvantor.3.scd
for name in $(nm -D --defined-only "$lib" | awk '{ print $NF }' |
    sed -n 's/@@.*//p'); do
    grep -qF -- "*$name*" "$page" || fail "libvantor.3.scd: $name is missing"
done
functions=$(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' |
    sed 's/@.*//' | sort)
for f in $functions; do
    a=$aliases/$f.3
    if [ ! -f "$a" ]; then
        fail "no .so page man3/$f.3"
    elif [ "$(cat "$a")" != ".so man3/libvantor.3" ]; then
        fail "man3/$f.3 does not point at man3/libvantor.3"
    fi
done
for a in "$aliases"/*.3; do
    f=$(basename "$a" .3)
    echo "$functions" | grep -qxF -- "$f" || fail "man3/$f.3 names no exported function"
done

[ "$failed" = 0 ] && echo "manual pages match the programs and the library"
exit "$failed"
