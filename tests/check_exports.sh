#!/bin/sh
# The library exports exactly the public API's names, each in the version
# node that brought it (NAME@@NODE; the nodes themselves are listed too),
# and carries its SONAME.
# usage: check_exports.sh LIBRARY EXPECTED_LIST
set -eu
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$actual" != "$(sort "$expected")" ]; then
    echo "exported symbols differ from $expected:"
    echo "$actual" | diff "$expected" - || true
    exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != libvantor.so.0 ]; then
    echo "SONAME is '$soname', expected libvantor.so.0"
    exit 1
fi
echo "exports and SONAME as expected"
