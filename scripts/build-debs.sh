#!/bin/sh
# Builds the Debian packages libvantor0, libvantor-dev, vantord and
# vantor-tools from this tree into dist/, then checks them with lintian.
# The build runs on a copy of the tree's files (tracked and new ones, as
# they are in the working tree, without build directories or anything
# .gitignore'd), so that no earlier build leaks into the packages and the
# tree itself is left alone.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
dist=$top/dist

say() {
    printf '==> %s\n' "$*"
}

if [ "$(id -u)" = 0 ]; then
    sudo=
else
    sudo=sudo
fi
# shellcheck source=scripts/apt.sh
. "$top/scripts/apt.sh"
export DEBIAN_FRONTEND=noninteractive
apt_update
# Exactly what debian/control's Build-Depends name, then the packaging
# tools.
apt_get build-dep -y "$top"
apt_get install -y --no-install-recommends \
    dpkg-dev debhelper lintian

version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
src=$tmp/vantor-$upstream
mkdir "$src"

# A file deleted in the working tree but still tracked is left out.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard |
        while IFS= read -r f; do
            if [ -e "$f" ] || [ -L "$f" ]; then
                printf '%s\n' "$f"
            fi
        done |
        tar -cf - --no-recursion -T - | tar -xf - -C "$src"
else
    tar -cf - --exclude='./build*' --exclude=./dist --exclude='./obj-*' \
        --exclude=./.git . | tar -xf - -C "$src"
fi

say "building the packages of vantor $version in $src"
# The debug symbol packages are left out: dist/ holds what users install.
(cd "$src" &&
    DEB_BUILD_OPTIONS="noautodbgsym ${DEB_BUILD_OPTIONS:-}" \
        dpkg-buildpackage -us -uc -b -J"$(nproc)")

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
mkdir -p "$dist"
rm -f "$dist"/*.deb
for p in libvantor0 libvantor-dev vantord vantor-tools; do
    cp "$tmp/${p}_${version}_$arch.deb" "$dist/"
done

say "lintian"
# Warnings are shown; an error fails the build.
lintian --fail-on error --display-info "$dist"/*.deb
say "built:"
ls -l "$dist"/*.deb
