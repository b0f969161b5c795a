#!/bin/sh
# Catches the manual pages drifting from the code, in both directions:
# - every option in the --help of vantord, vantor-pub and vantor-status is
#   the term of an entry of its page (a line starting *-x*, *--name*...),
#   and every long option a page shows in bold is one its program knows;
# - every setting of vantord is a key (*name*=) of vantord.conf(5) and of
#   vantord.conf.example (#name=), and every key shown there is a setting;
# - every default --help shows, "(default VALUE)", is the default the
#   setting's entries in vantord.conf(5) and vantord(8) give, and the value
#   of its line in vantord.conf.example;
# - every exported name of the library is in libvantor(3), and every
#   exported function has a .so page in man3 pointing at it, and no other
#   .so page exists.
# usage: check_manpages.sh MAN_SOURCE_DIR ALIAS_DIR VANTORD VANTOR_PUB
#                          VANTOR_STATUS LIBRARY EXAMPLE_CONF
set -eu
src=$1 aliases=$2 vantord=$3 pub=$4 status=$5 lib=$6 example=$7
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
for s in $settings; do
    grep -q -- "^#$s=" "$example" ||
        fail "vantord.conf.example: key $s has no line"
done
for k in $(grep -o '^#[a-z0-9-]*=' "$example" | tr -d '#='); do
    echo "$settings" | grep -qxF -- "$k" ||
        fail "vantord.conf.example: $k is not a setting of vantord"
done

# An entry of a page as one line without bold: its term line (starting
# with TERM) and the indented lines after it.
entry_of() {
    awk -v t="$2" 'index($0, t) == 1 { on = 1; print; next }
                   /^[^\t]/ { on = 0 } on' "$1" |
        tr '\t\n' '  ' | tr -s ' ' | tr -d '*'
}

# "NAME VALUE" for each setting whose --help line says "(default VALUE)"
# or "(default VALUE: why)".
defaults=$(LC_ALL=C "$vantord" --help |
    sed -n 's/^  --\([a-z0-9-]*\)=[^ ]*  .*(default \([^)]*\)).*/\1 \2/p' |
    sed 's/: .*//' | grep -v '^config ')
[ -n "$defaults" ] || fail "$(basename "$vantord") --help shows no default"
while read -r name value; do
    entry_of "$conf" "*$name*=" | grep -qF -- "Default: $value" ||
        fail "vantord.conf.5.scd: $name has no \"Default: *$value*\""
    entry_of "$src/vantord.8.scd" "*--$name*=" | grep -qF -- "Default: $value" ||
        fail "vantord.8.scd: --$name has no \"Default: $value\""
    grep -qxF -- "#$name=$value" "$example" ||
        fail "vantord.conf.example: no line #$name=$value"
done <<EOF
$defaults
EOF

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
