#!/bin/sh
# Installs every Debian package that building, testing, benchmarking and
# running libvantor and vantord need. Safe to run again.
set -eu

packages="
    build-essential cmake ninja-build pkg-config binutils util-linux
    libnng-dev libflatbuffers-dev flatbuffers-compiler libglib2.0-dev
    libmosquitto-dev libssl-dev libsystemd-dev libsqlite3-dev
    libxxhash-dev
    mosquitto mosquitto-clients openssl
    libgtest-dev libbenchmark-dev
    clang libclang-rt-14-dev clang-format valgrind linux-perf
    scdoc systemd
"

if [ "$(id -u)" = 0 ]; then
    sudo=
else
    sudo=sudo
fi

missing=
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        missing="$missing $p"
done
if [ -z "$missing" ]; then
    echo "install-deps: everything is installed"
    exit 0
fi

# shellcheck source=scripts/apt.sh
. "$(dirname "$0")/apt.sh"
export DEBIAN_FRONTEND=noninteractive
apt_update
# shellcheck disable=SC2086
apt_get install -y --no-install-recommends $missing
