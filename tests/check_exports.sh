#!/bin/sh
# The library exports exactly the public API: every function and variable
# include/vantor.h declares VANTOR_API, each in the version node of
# src/vantor.map that holds it (NAME@@NODE), and the nodes themselves; and
# it carries the SONAME libvantor.so.0. Each declared name must be in
# exactly one node, and the map must name nothing the header does not
# declare.
# usage: check_exports.sh LIBRARY HEADER MAP
set -eu
lib=$1 header=$2 map=$3
h=$(basename "$header") m=$(basename "$map")
failed=0

fail() {
    echo "$*"
    failed=1
}

# FILE without its comments (/* */ and, with CPP, //) and, with CPP, its
# preprocessor lines, all on one line.
text_of() {
    awk -v cpp="${2:-}" '
        cpp && /^[ \t]*#/ { next }
        { all = all $0 "\n" }
        END {
            out = ""
            while ((i = index(all, "/*")) > 0) {
                out = out substr(all, 1, i - 1) " "
                all = substr(all, i + 2)
                j = index(all, "*/")
                all = j > 0 ? substr(all, j + 2) : ""
            }
            out = out all
            if (cpp)
                gsub(/\/\/[^\n]*/, "", out)
            gsub(/[\n\t]/, " ", out)
            print out
        }' "$1"
}

# The header's VANTOR_API declarations, one name a line: for a function
# the identifier before its parameter list, for a variable the last one
# before the semicolon (and any array bounds).
declared=$(text_of "$header" cpp | tr ';' '\n' | grep -w VANTOR_API |
    awk '{
        d = $0
        if (index(d, "(") > 0)
            d = substr(d, 1, index(d, "(") - 1)
        else
            sub(/[ \t]*(\[[^]]*\][ \t]*)*$/, "", d)
        if (match(d, /[A-Za-z_][A-Za-z0-9_]*[ \t]*$/)) {
            name = substr(d, RSTART, RLENGTH)
            sub(/[ \t]+$/, "", name)
            print name
        } else {
            print "?" $0
        }
    }' | sort)
[ -n "$declared" ] || fail "$h: no VANTOR_API declaration found"
for name in $declared; do
    case $name in
    \?*) fail "$h: a VANTOR_API declaration without a name: ${name#?}" ;;
    esac
done

# The map, as "node NODE" and "global NODE NAME" lines. A node is
# NODE { global: NAME; ... local: ...; } [PARENT];
parsed=$(text_of "$map" | sed 's/[[:space:]]*:/:/g; s/[{};]/ & /g' |
    tr -s ' ' '\n' | awk '
        $0 == "" { next }
        depth == 0 && $0 == "{" { depth = 1; part = "global:"; next }
        depth == 0 && $0 != ";" { node = $0; next }
        depth == 0 { next }
        $0 == "}" { print "node", node; depth = 0; next }
        $0 == "global:" || $0 == "local:" { part = $0; next }
        $0 == ";" { next }
        part == "global:" { print "global", node, $0 }
    ')
nodes=$(printf '%s\n' "$parsed" | awk '$1 == "node" { print $2 }')
in_nodes=$(printf '%s\n' "$parsed" | awk '$1 == "global" { print $2, $3 }')
[ -n "$in_nodes" ] || fail "$m: no global names found"

# Each declared name in one node; every name of the map declared.
for name in $declared; do
    where=$(printf '%s\n' "$in_nodes" | awk -v n="$name" '$2 == n { print $1 }')
    case $(printf '%s' "$where" | grep -c '') in
    0) fail "$name: declared in $h, but in no node of $m" ;;
    1) ;;
    *) fail "$name: in more than one node of $m:" $where ;;
    esac
done
for name in $(printf '%s\n' "$in_nodes" | awk '{ print $2 }' | sort -u); do
    case $name in
    *[!A-Za-z0-9_]*) fail "$m: '$name' is a pattern, not a name" ;;
    *) printf '%s\n' "$declared" | grep -qxF -- "$name" ||
        fail "$name: in $m, but not declared VANTOR_API in $h" ;;
    esac
done

# What the library exports against what the two say together.
expected=$( (printf '%s\n' "$nodes"
    printf '%s\n' "$in_nodes" | awk '{ print $2 "@@" $1 }') | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | sort)
for e in $expected; do
    printf '%s\n' "$actual" | grep -qxF -- "$e" ||
        fail "$(basename "$lib") does not export $e"
done
for a in $actual; do
    printf '%s\n' "$expected" | grep -qxF -- "$a" ||
        fail "$(basename "$lib") exports $a, which $h and $m do not name so"
done

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libvantor.so.0 ] ||
    fail "SONAME is '$soname', expected libvantor.so.0"

[ "$failed" = 0 ] &&
    echo "$(printf '%s\n' "$declared" | wc -l) names exported as $h" \
        "declares them, in the nodes of $m; SONAME libvantor.so.0"
exit "$failed"
