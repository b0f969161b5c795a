#!/bin/sh
# Installs the build into a scratch prefix, then builds and runs a small C
# program against the installed tree, once through pkg-config and once
# through CMake's find_package; and runs the same program linked against
# the library as 0.1.0 exported it, without version nodes, on the installed
# one, as a program built before them would; and builds the C99 and C++
# examples of docs/examples the same two ways, running each where no
# vantord listens: it must say why, in Vantor_diagnose's words.
# usage: check_install.sh BUILD_DIR CONSUMER_DIR OLD_LIBRARY_DIR EXAMPLES_DIR
set -eu
build=$1
consumer=$2
old=$3
examples=$4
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

# The examples, through pkg-config as their comments say and through CMake.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/example-c" \
    "$examples/publish_reading.c" $(pkg-config --cflags --libs vantor)
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -pedantic -o "$work/example-cxx" \
    "$examples/publish_reading.cpp" $(pkg-config --cflags --libs vantor)
# They use the newest node's functions, and bind to them there.
readelf -V "$work/example-c" | grep -q 'Name: VANTOR_0.4' || {
    echo "example-c does not ask for VANTOR_0.4"
    exit 1
}
cmake -S "$examples" -B "$work/examples-build" -DCMAKE_PREFIX_PATH="$prefix" \
    >/dev/null
cmake --build "$work/examples-build" >/dev/null
why="Initialization fails: vantord is not running: no socket at /run/vantord/.reqsock"
for e in "$work/example-c" "$work/example-cxx" \
    "$work/examples-build/publish_reading_c" \
    "$work/examples-build/publish_reading_cxx"; do
    status=0
    LD_LIBRARY_PATH=$libdir "$e" 2>"$work/example.err" || status=$?
    if [ "$status" != 1 ] || ! grep -qxF "$why" "$work/example.err"; then
        echo "$(basename "$e") without vantord: status $status, said:"
        cat "$work/example.err"
        exit 1
    fi
done
