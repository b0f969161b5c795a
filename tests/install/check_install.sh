#!/bin/sh
# Installs the build into a scratch prefix, then builds and runs a small C
# program against the installed tree, once through pkg-config and once
# through CMake's find_package.
# usage: check_install.sh BUILD_DIR CONSUMER_DIR
set -eu
build=$1
consumer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libvantor.so.0 | head -n 1)")
test -L "$libdir/libvantor.so"
test -L "$libdir/libvantor.so.0"
test -f "$libdir/libvantor.so.0.1.0"
test -f "$prefix/include/vantor.h"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/pc-consumer" \
    "$consumer/consumer.c" $(pkg-config --cflags --libs vantor)
LD_LIBRARY_PATH=$libdir "$work/pc-consumer"

cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake-build/consumer"
