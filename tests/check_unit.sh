#!/bin/sh
# The unit as cmake --install writes it, alone and with the Debian
# package's drop-in (its user), must keep systemd-analyze's exposure rating
# at 2.0 or below, and keep what vantord relies on: Type=notify (READY=1,
# STATUS=, WATCHDOG=1), a watchdog, SIGHUP for reload.
# usage: check_unit.sh SYSTEMD_ANALYZE UNIT_IN DROP_IN
set -eu
analyze=$1 unit_in=$2 drop_in=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

mkdir "$tmp/plain" "$tmp/package" "$tmp/package/vantord.service.d"
sed 's|@VANTORD_INSTALLED@|/usr/sbin/vantord|' "$unit_in" >"$tmp/plain/vantord.service"
cp "$tmp/plain/vantord.service" "$tmp/package/vantord.service"
cp "$drop_in" "$tmp/package/vantord.service.d/"

for line in Type=notify NotifyAccess=main 'ExecReload=kill -HUP $MAINPID' \
    WatchdogSec=30s CapabilityBoundingSet= NoNewPrivileges=yes; do
    grep -Fqx -- "$line" "$tmp/plain/vantord.service" || {
        echo "the unit has no $line"
        failed=1
    }
done

for which in plain package; do
    if "$analyze" security --offline=yes --threshold=20 \
        "$tmp/$which/vantord.service" >"$tmp/$which.out" 2>&1; then
        echo "$which: $(tail -n 1 "$tmp/$which.out")"
    else
        cat "$tmp/$which.out"
        echo "$which: rated over 2.0 (or not rated)"
        failed=1
    fi
done
exit "$failed"
