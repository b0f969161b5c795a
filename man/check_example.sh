#!/bin/sh
# Compiles and links each EXAMPLE of libvantor(3) against the library as it
# was built, as C99 with every warning an error, so that the page's example
# keeps matching the header.
# usage: check_example.sh PAGE.scd INCLUDE_DIR LIBRARY CC
set -eu
page=$1 include=$2 lib=$3 cc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The literal block of each EXAMPLE section (# EXAMPLE, # EXAMPLE: ...),
# with scdoc's backslash escapes undone the way scdoc undoes them.
sections=$(grep -c '^# EXAMPLE' "$page" || :)
[ "$sections" -gt 0 ] || {
    echo "no example program found in $page"
    exit 1
}
i=1
while [ "$i" -le "$sections" ]; do
    awk -v want="$i" '
        /^# / { n += /^# EXAMPLE/; on = /^# EXAMPLE/ && n == want; next }
        on' "$page" |
        sed -n '/^```$/,/^```$/p' | sed '/^```$/d; s/\\\(.\)/\1/g' \
        >"$work/example$i.c"
    grep -q 'int main' "$work/example$i.c" || {
        echo "no example program found in EXAMPLE section $i of $page"
        exit 1
    }
    # shellcheck disable=SC2046
    "$cc" -std=c99 -Wall -Wextra -Werror -pedantic -I"$include" \
        -o "$work/example$i" "$work/example$i.c" "$lib" \
        $(pkg-config --cflags --libs glib-2.0)
    i=$((i + 1))
done
echo "the $sections examples of $(basename "$page" .scd) compile and link"
