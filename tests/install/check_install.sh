#!/bin/sh
# Installs the build into a scratch prefix, then builds and runs a small C
# program against the installed tree, once through pkg-config and once
# through CMake's find_package; and runs the same program linked against
# the library as 0.1.0 exported it, without version nodes, on the installed
# one, as a program built before them would.
# usage: check_install.sh BUILD_DIR CONSUMER_DIR OLD_LIBRARY_DIR
set -eu
build=$1
consumer=$2
old=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libvantor.so.0 | head -n 1)")
test -L "$libdir/libvantor.so"
test -L "$libdir/libvantor.so.0"
real=$(readlink -f "$libdir/libvantor.so.0")
case $(basename "$real") in
libvantor.so.0.*.*) test -f "$real" ;;
*) echo "libvantor.so.0 points at $real"; exit 1 ;;
esac
test -f "$prefix/include/vantor.h"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/pc-consumer" \
    "$consumer/consumer.c" $(pkg-config --cflags --libs vantor)
LD_LIBRARY_PATH=$libdir "$work/pc-consumer"
# Linked now, its names carry the version nodes.
readelf -V "$work/pc-consumer" | grep -q 'Name: VANTOR_0.1' || {
    echo "pc-consumer does not ask for VANTOR_0.1"
    exit 1
}

test -f "$old/libvantor.so.0.1.0"
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/old-consumer" \
    "$consumer/consumer.c" -I"$prefix/include" \
    $(pkg-config --cflags glib-2.0) -L"$old" -lvantor \
    $(pkg-config --libs glib-2.0)
if readelf -V "$work/old-consumer" | grep -q VANTOR_; then
    echo "old-consumer asks for version nodes: it was not linked against 0.1.0's exports"
    exit 1
fi
LD_LIBRARY_PATH=$libdir "$work/old-consumer"

cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake-build/consumer"
