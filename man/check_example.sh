#!/bin/sh
# Compiles and links the EXAMPLE of libvantor(3) against the library as it
# was built, as C99 with every warning an error, so that the page's example
# keeps matching the header.
# usage: check_example.sh PAGE.scd INCLUDE_DIR LIBRARY CC
set -eu
page=$1 include=$2 lib=$3 cc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The literal block of the EXAMPLE section, with scdoc's backslash escapes
# undone the way scdoc undoes them.
sed -n '/^# EXAMPLE$/,/^# /p' "$page" |
    sed -n '/^```$/,/^```$/p' | sed '/^```$/d; s/\\\(.\)/\1/g' >"$work/example.c"
grep -q 'int main' "$work/example.c" || {
    echo "no example program found in $page"
    exit 1
}
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -I"$include" \
    -o "$work/example" "$work/example.c" "$lib" \
    $(pkg-config --cflags --libs glib-2.0)
echo "the example of $(basename "$page" .scd) compiles and links"
