#!/bin/sh
# Installs the Debian packages of dist/ with apt and uses them: the
# installed vantord runs as its packaged user against a local mosquitto,
# logging in with a password from /etc/vantord as vantord(8) says to keep
# it (which no client can read), a member of the group vantor publishes
# with the installed vantor-pub, a user outside it is refused, and a
# program built against libvantor-dev publishes too, as do the C99 and
# C++ examples the package ships (built with pkg-config and with CMake,
# and run once with no vantord, where they must say why); the messages
# must reach a subscriber. Then the packages are purged and nothing of them may
# be left: no file, no /etc/vantord.conf or /etc/vantord, no user or group,
# no file owned by a user or group that is gone, no package apt pulled in
# for them.
#
# This changes what the machine has installed while it runs, which is why
# it is a script of its own, outside scripts/test.sh. It refuses to
# run where the packages, their user or /run/vantord are there already.
#
# usage: sh scripts/package-test.sh [--reuse]
#   --reuse  take the .debs already in dist/ (scripts/build-debs.sh builds
#            them otherwise)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# shellcheck source=scripts/apt.sh
. "$top/scripts/apt.sh"

packages="libvantor0 libvantor-dev vantord vantor-tools"
client_group=vantor
# The service's own group, which may read its secrets.
secret_group=vantord
secrets=/etc/vantord
password_file=$secrets/password
login='vantord-pkgtest'
topic=package-test/hello
started=$(date +%s)

. scripts/broker.sh

say() {
    printf '==> %s\n' "$*"
}

fail() {
    printf 'package-test: FAILED: %s\n' "$*" >&2
    exit 1
}

# Runs a command as user $1 with that user's groups.
as_user() {
    u=$1
    shift
    setpriv --reuid="$u" --regid="$(id -g "$u")" --init-groups -- "$@"
}

# What runs in a private mount namespace with its own /run
# (scripts/run-isolated.sh): the machine's /run/vantord is never touched.
# vantord is started the way its unit starts it, as far as that can be
# done without systemd: its user and group, no capabilities and no new
# privileges, its umask; everything it needs comes in through the
# environment.
inside() {
    set -eu
    # What RuntimeDirectory= would make under systemd.
    mkdir -m 0755 /run/vantord
    chown "$svc_user:$svc_group" /run/vantord
    # shellcheck disable=SC2086
    (umask "$svc_umask" &&
        exec setpriv --reuid="$svc_user" --regid="$svc_group" --init-groups \
            --no-new-privs --inh-caps=-all --bounding-set=-all -- \
            $exec_start --broker-port "$port" \
            --username "$login" --password-file "$password_file" \
            2>"$tmp/vantord.log") &
    vantord=$!
    trap 'kill "$vantord" 2>/dev/null || true' EXIT
    say "vantord started as $svc_user in a private mount namespace (pid $vantord)"
    /usr/bin/vantor-status --wait 20 ||
        fail "vantord did not get ready; its log: $(cat "$tmp/vantord.log")"
    [ "$(stat -c %U "/proc/$vantord")" = "$svc_user" ] ||
        fail "vantord does not run as $svc_user"
    # Holding the password, it is not dumpable: the kernel then gives the
    # files in /proc/PID to root.
    [ "$(stat -c %U "/proc/$vantord/status")" = root ] ||
        fail "vantord holds the password and can be dumped by $svc_user"
    ! grep -q "$password" "$tmp/vantord.log" ||
        fail "vantord logged the password"
    for field in "NoNewPrivs:	1" "CapEff:	0000000000000000" \
        "CapBnd:	0000000000000000" "CapAmb:	0000000000000000"; do
        grep -qx "$field" "/proc/$vantord/status" ||
            fail "vantord does not run with $field: $(grep -E 'NoNewPrivs|^Cap' "/proc/$vantord/status" | tr '\n' ' ')"
    done
    say "vantord runs without capabilities and new privileges, umask $(sed -n 's/^Umask:\t//p' "/proc/$vantord/status")"
    # Off a terminal and the journal, each line carries the local time.
    stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2} vantord: '
    grep -Eq "${stamp}listening on " "$tmp/vantord.log" ||
        fail "vantord's log does not start its lines with the time: $(cat "$tmp/vantord.log")"

    # The package's configuration keeps a store, which holds payloads:
    # its user's alone.
    store=/var/lib/vantord/outbox.db
    [ "$(stat -c '%U %a' "$store" 2>/dev/null)" = "$svc_user 600" ] ||
        fail "the store $store is not $svc_user's alone: $(stat -c '%A %U:%G' "$store" 2>&1)"
    say "$store: $(stat -c '%A %U:%G' "$store")"

    sock=/run/vantord/.reqsock
    mode=$(stat -c '%G %a' "$sock")
    [ "$mode" = "$client_group 660" ] ||
        fail "$sock has group and mode '$mode', not '$client_group 660'"
    say "$sock: $(stat -c '%A %U:%G' "$sock")"

    # Refused first, so that a message leaking through would come ahead of
    # the expected ones at the subscriber.
    rc=0
    as_user "$outsider" /usr/bin/vantor-pub -t "$topic" -q 1 \
        -m "from $outsider, outside the group" 2>"$tmp/outsider.err" || rc=$?
    [ "$rc" = 1 ] ||
        fail "vantor-pub as $outsider (not in $client_group) exited $rc, not 1 (VANTOR_FAILED)"
    say "vantor-pub as $outsider, outside $client_group, is refused: $(cat "$tmp/outsider.err")"

    say "vantor-pub as $member, a member of $client_group"
    as_user "$member" /usr/bin/vantor-pub -t "$topic" -q 1 -v \
        -m "from vantor-pub as $member" ||
        fail "vantor-pub as $member, in $client_group, could not publish"
    say "a program built against libvantor-dev publishes"
    "$tmp/client/pc-client" "$topic" "from a program built with pkg-config" ||
        fail "the program built with pkg-config could not publish"
    for e in $examples_built; do
        say "the example $(basename "$e") publishes"
        "$e" || fail "the example $e could not publish everything"
    done

    # A reload (what ExecReload= sends) reads /etc/vantord.conf again as the
    # packaged user and leaves vantord serving.
    kill -HUP "$vantord"
    i=0
    until grep -q 'reloaded /etc/vantord.conf: nothing changed' "$tmp/vantord.log"; do
        i=$((i + 1))
        [ "$i" -lt 200 ] || fail "vantord did not reload on SIGHUP; its log: $(cat "$tmp/vantord.log")"
        sleep 0.1
    done
    kill -0 "$vantord" 2>/dev/null || fail "vantord ended on SIGHUP"
    /usr/bin/vantor-status >/dev/null ||
        fail "vantord does not answer after SIGHUP; its log: $(cat "$tmp/vantord.log")"
    say "SIGHUP: $(grep 'reloaded' "$tmp/vantord.log")"

    kill -TERM "$vantord"
    rc=0
    wait "$vantord" || rc=$?
    trap - EXIT
    [ "$rc" = 0 ] || fail "vantord exited $rc on SIGTERM; its log: $(cat "$tmp/vantord.log")"
}

if [ "${1:-}" = --inside ]; then
    inside
    exit 0
fi

reuse=no
case ${1:-} in
--reuse) reuse=yes ;;
"") ;;
*)
    echo "usage: sh scripts/package-test.sh [--reuse]" >&2
    exit 64
    ;;
esac
# It installs and purges packages and adds users.
if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || fail "run it as root"
    exec sudo sh "$top/scripts/package-test.sh" "$@"
fi

# What is here already would be taken away by the purge at the end.
for p in $packages; do
    if dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^.[^n]'; then
        fail "$p is installed here already; this test installs and purges it, so it only runs where it is not"
    fi
done
! getent passwd vantord >/dev/null || fail "the user vantord exists already"
! getent group "$client_group" >/dev/null ||
    fail "the group $client_group exists already"
! getent group "$secret_group" >/dev/null ||
    fail "the group $secret_group exists already"
[ ! -e "$secrets" ] ||
    fail "$secrets exists already; purging the package would remove it"
[ ! -e /run/vantord ] ||
    fail "/run/vantord exists, so a vantord may run here: purging the package would remove it"
# The dynamic linker looks in /usr/local first.
for f in /usr/local/lib/libvantor.so* /usr/local/lib/*/libvantor.so*; do
    [ ! -e "$f" ] || fail "$f would be used instead of the package's library"
done

version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' debian/changelog)
arch=$(dpkg --print-architecture)
debs=
missing=no
for p in $packages; do
    deb=$top/dist/${p}_${version}_$arch.deb
    debs="$debs $deb"
    [ -f "$deb" ] || missing=yes
done
if [ "$reuse" = no ] || [ "$missing" = yes ]; then
    sh scripts/build-debs.sh
fi

# What the test itself uses, installed before the snapshot of the
# installed packages so that only the packages' own effects are compared.
export DEBIAN_FRONTEND=noninteractive
tools=
for p in mosquitto mosquitto-clients man-db gcc g++ libc6-dev pkg-config cmake make passwd util-linux systemd; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        tools="$tools $p"
done
if [ -n "$tools" ]; then
    apt_update
    # shellcheck disable=SC2086
    apt_get install -y --no-install-recommends $tools
fi

tmp=$(mktemp -d)
broker_pid=
sub_pid=
readings_pid=
member=vantor-pkgtest-in
outsider=vantor-pkgtest-out
installed=no
cleanup() {
    status=$?
    trap - EXIT INT TERM
    for pid in $sub_pid $readings_pid $broker_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    for u in $member $outsider; do
        if getent passwd "$u" >/dev/null; then
            userdel "$u" || true
        fi
    done
    if [ "$installed" = yes ]; then
        echo "package-test: purging the packages again" >&2
        # shellcheck disable=SC2046,SC2086
        apt_get purge -y -q $packages $(pulled_in) >/dev/null 2>&1 || true
    fi
    # They were not there before the test (it checks), so whatever a
    # faulty purge left of them goes too.
    if getent passwd vantord >/dev/null; then
        userdel vantord || true
    fi
    for g in "$secret_group" "$client_group"; do
        if getent group "$g" >/dev/null; then
            groupdel "$g" || true
        fi
    done
    rm -rf "$tmp"
    if [ "$status" = 0 ]; then
        say "package test passed in $(($(date +%s) - started)) s"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

installed_packages() {
    dpkg-query -W -f='${binary:Package} ${db:Status-Abbrev}\n' |
        awk '$2 !~ /^.n/ { print $1 }' | sort
}
# The packages apt installed along with ours, which the purge takes away
# again too.
pulled_in() {
    [ -f "$tmp/packages.after" ] || return 0
    comm -13 "$tmp/packages.before" "$tmp/packages.after" |
        grep -v -x -E "($(printf '%s' "$packages" | tr ' ' '|'))(:.*)?" || true
}
# Paths named after the project outside the places that change anyway
# (man-db keeps the pages "man libvantor" formatted below in
# /var/cache/man, and its dpkg trigger does not purge them).
named_paths() {
    find /etc /usr /var /opt /srv /home \( -path /var/tmp -o -path /var/log \
        -o -path /var/cache/man \) -prune \
        -o -name '*vantor*' -print 2>/dev/null | sort
}
# Files whose owner or group has no name (any more), in the same places:
# one left by the purge would be readable by whoever gets that number next.
orphans() {
    find /etc /usr /var /opt /srv /home \( -path /var/tmp -o -path /var/log \) -prune \
        -o \( -nouser -o -nogroup \) -print 2>/dev/null | sort
}
installed_packages >"$tmp/packages.before"
named_paths >"$tmp/named.before"
orphans >"$tmp/orphans.before"

say "installing$debs"
installed=yes
# shellcheck disable=SC2086
apt_get install -y $debs
installed_packages >"$tmp/packages.after"
for p in $packages; do
    dpkg -L "$p"
done | sort -u >"$tmp/files"

# --- What the packages put in place ---------------------------------------
getent passwd vantord >/dev/null || fail "installing vantord created no user vantord"
getent group "$client_group" >/dev/null || fail "installing vantord created no group $client_group"
getent group "$secret_group" >/dev/null || fail "installing vantord created no group $secret_group"
id -Gn vantord | tr ' ' '\n' | grep -qx "$secret_group" ||
    fail "the user vantord is not in the group $secret_group"
[ -d "$secrets" ] || fail "installing vantord created no $secrets"
[ "$(stat -c '%U:%G %a' "$secrets")" = "root:$secret_group 750" ] ||
    fail "$secrets is $(stat -c '%U:%G %a' "$secrets"), not root:$secret_group 750"
dpkg-query -W -f='${Conffiles}\n' vantord | grep -q '^ /etc/vantord.conf ' ||
    fail "/etc/vantord.conf is not a conffile of vantord"
# Enabled for boot, as systemctl enable would (without systemd running).
[ -L /etc/systemd/system/multi-user.target.wants/vantord.service ] ||
    fail "the vantord unit is not enabled"

# The user and group the unit runs vantord as, and its command, as systemd
# would read them: the last setting wins, drop-ins after the unit.
unit_setting() {
    cat /lib/systemd/system/vantord.service \
        /lib/systemd/system/vantord.service.d/*.conf 2>/dev/null |
        sed -n "s/^$1=//p" | tail -n 1
}
svc_user=$(unit_setting User)
svc_group=$(unit_setting Group)
exec_start=$(unit_setting ExecStart)
svc_umask=$(unit_setting UMask)
if [ -z "$svc_user" ] || [ "$svc_user" = root ]; then
    fail "the unit runs vantord as root, not as its own user"
fi
getent passwd "$svc_user" >/dev/null ||
    fail "the unit's User=$svc_user does not exist"
[ "${exec_start%% *}" = /usr/sbin/vantord ] ||
    fail "the unit starts '$exec_start', not /usr/sbin/vantord"
say "the unit runs $exec_start as $svc_user:$svc_group"
# The sandbox the run below imitates, and the rest of it as systemd rates
# it, with the drop-in.
unit_has() {
    cat /lib/systemd/system/vantord.service \
        /lib/systemd/system/vantord.service.d/*.conf 2>/dev/null | grep -Fqx "$1"
}
for line in Type=notify NoNewPrivileges=yes CapabilityBoundingSet= \
    "UMask=$svc_umask" "ExecReload=kill -HUP \$MAINPID"; do
    unit_has "$line" || fail "the unit has no $line"
done
[ -n "$svc_umask" ] || fail "the unit sets no UMask="
systemd-analyze security --offline=yes --threshold=20 \
    /lib/systemd/system/vantord.service >"$tmp/security" 2>&1 ||
    fail "systemd-analyze security rates the unit over 2.0: $(cat "$tmp/security")"
say "$(tail -n 1 "$tmp/security")"

# Each page, in the package that carries its program.
for entry in "3 libvantor libvantor-dev" "3 Vantor_publish libvantor-dev" \
    "8 vantord vantord" \
    "5 vantord.conf vantord" "1 vantor-pub vantor-tools" \
    "1 vantor-status vantor-tools"; do
    # shellcheck disable=SC2086
    set -- $entry
    page=$(man -w "$1" "$2" 2>/dev/null) || {
        if grep -qs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
            echo "package-test: /etc/dpkg/dpkg.cfg.d excludes manual pages from installation" >&2
        fi
        fail "man -w $1 $2 finds no page"
    }
    owner=$(dpkg -S "$page" | cut -d: -f1)
    [ "$owner" = "$3" ] || fail "$2($1) is in $owner, not in $3"
done
# Shown from the file man -w finds: a page shown by name (as root, at
# width 80) goes into man-db's cache of formatted pages, /var/cache/man,
# where it outlives the purge.
MANWIDTH=80 man -l "$(man -w libvantor)" 2>/dev/null | grep -q libvantor ||
    fail "man libvantor shows no page"
say "man libvantor: $(man -w libvantor)"

# A client built against libvantor-dev the two ways the README gives, from
# the package's files alone (a copy installed in /usr/local comes first).
libdir=$(dirname "$(dpkg -L libvantor0 | grep '/libvantor\.so\.0$')")
mkdir "$tmp/client"
cat >"$tmp/client/client.c" <<'EOF'
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <vantor.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 64;
    Vantor *v = Vantor_new();
    char *error = NULL;
    int rc = Vantor_init(v, &error);
    if (rc == VANTOR_OK)
        rc = Vantor_publish(v, argv[1], argv[2], strlen(argv[2]), 1, false,
                            &error);
    if (rc != VANTOR_OK)
        fprintf(stderr, "client: %d %s\n", rc, error ? error : "");
    g_free(error);
    Vantor_delete(v);
    return rc;
}
EOF
cat >"$tmp/client/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.18)
project(client C)
find_package(vantor REQUIRED)
add_executable(cmake-client client.c)
target_link_libraries(cmake-client PRIVATE vantor::vantor)
EOF
# pkg-config from the system's own paths only.
pc_libdir=$libdir/pkgconfig:/usr/lib/pkgconfig:/usr/share/pkgconfig
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$tmp/client/pc-client" "$tmp/client/client.c" \
    $(PKG_CONFIG_LIBDIR=$pc_libdir pkg-config --cflags --libs vantor) ||
    fail "a client does not build with pkg-config --cflags --libs vantor"
if ! {
    cmake -S "$tmp/client" -B "$tmp/client/build" \
        -Dvantor_DIR="$libdir/cmake/vantor" &&
        cmake --build "$tmp/client/build"
} >"$tmp/client/cmake.log" 2>&1; then
    cat "$tmp/client/cmake.log" >&2
    fail "a client does not build with find_package(vantor)"
fi
say "a client builds against libvantor-dev with pkg-config and with CMake"

# The examples libvantor-dev ships, built as their comments say and with
# their CMakeLists.txt, from where the package put them.
examples=/usr/share/doc/libvantor-dev/examples
for f in publish_reading.c publish_reading.cpp CMakeLists.txt; do
    [ -f "$examples/$f" ] || fail "libvantor-dev ships no $examples/$f"
    [ "$(dpkg -S "$examples/$f" | cut -d: -f1)" = libvantor-dev ] ||
        fail "$examples/$f is not libvantor-dev's"
done
mkdir "$tmp/examples"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$tmp/examples/example-c" \
    "$examples/publish_reading.c" \
    $(PKG_CONFIG_LIBDIR=$pc_libdir pkg-config --cflags --libs vantor) ||
    fail "the C99 example does not build with pkg-config"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -pedantic -o "$tmp/examples/example-cxx" \
    "$examples/publish_reading.cpp" \
    $(PKG_CONFIG_LIBDIR=$pc_libdir pkg-config --cflags --libs vantor) ||
    fail "the C++ example does not build with pkg-config"
if ! {
    cmake -S "$examples" -B "$tmp/examples/build" \
        -Dvantor_DIR="$libdir/cmake/vantor" &&
        cmake --build "$tmp/examples/build"
} >"$tmp/examples/cmake.log" 2>&1; then
    cat "$tmp/examples/cmake.log" >&2
    fail "the examples do not build with their CMakeLists.txt"
fi
examples_built="$tmp/examples/example-c $tmp/examples/example-cxx
$tmp/examples/build/publish_reading_c $tmp/examples/build/publish_reading_cxx"
# Where no vantord listens (a /run of their own), each says why in
# Vantor_diagnose's words and exits 1.
why="Initialization fails: vantord is not running: no socket at /run/vantord/.reqsock"
for e in $examples_built; do
    rc=0
    sh scripts/run-isolated.sh "$e" 2>"$tmp/examples/alone.err" || rc=$?
    if [ "$rc" != 1 ] || ! grep -qxF "$why" "$tmp/examples/alone.err"; then
        fail "the example $e without vantord exited $rc and said: $(cat "$tmp/examples/alone.err")"
    fi
done
say "the examples build with pkg-config and with CMake, and without vantord say: $why"

# --- Using them -----------------------------------------------------------
# The broker knows vantord's login; anonymous clients (the subscriber) are
# let in too. The password file is made the way vantord(8) says.
password=pkgtest-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
mosquitto_passwd -b -c "$tmp/passwd" "$login" "$password" ||
    fail "mosquitto_passwd cannot make a password file"
install -m 0640 -o root -g "$secret_group" /dev/null "$password_file"
printf '%s\n' "$password" >"$password_file"
say "$password_file: $(stat -c '%A %U:%G' "$password_file")"
start_broker "$tmp" root "password_file $tmp/passwd" ||
    fail "mosquitto does not start: $(cat "$tmp/mosquitto.log")"
say "mosquitto listening on 127.0.0.1:$port"

mosquitto_sub -h 127.0.0.1 -p "$port" -i vantor-package-sub -q 1 -t "$topic" \
    -F 'topic=%t qos=%q payload=%p' -C 2 -W 30 >"$tmp/received" &
sub_pid=$!
wait_for_line "vantor-package-sub 1 $topic" 100 "$tmp/mosquitto.log" ||
    fail "mosquitto_sub did not subscribe"
# The examples' readings: 11 from each C program, 10 from each C++ one.
readings_topic=meters/7/power
readings=42
mosquitto_sub -h 127.0.0.1 -p "$port" -i vantor-package-readings -q 1 \
    -t "$readings_topic" -F '%t %p' -C "$readings" -W 60 >"$tmp/readings" &
readings_pid=$!
wait_for_line "vantor-package-readings 1 $readings_topic" 100 "$tmp/mosquitto.log" ||
    fail "mosquitto_sub did not subscribe to $readings_topic"

useradd --no-create-home --no-user-group --gid nogroup --groups "$client_group" \
    --shell /usr/sbin/nologin "$member"
useradd --no-create-home --no-user-group --gid nogroup \
    --shell /usr/sbin/nologin "$outsider"
for u in $member $outsider; do
    ! as_user "$u" cat "$password_file" >/dev/null 2>&1 ||
        fail "$u can read $password_file"
done
say "neither $member (in $client_group) nor $outsider can read $password_file"

export tmp port svc_user svc_group svc_umask exec_start member outsider \
    client_group topic login password password_file examples_built
sh scripts/run-isolated.sh sh "$top/scripts/package-test.sh" --inside

wait "$sub_pid" || true
sub_pid=
cat >"$tmp/expected" <<EOF
topic=$topic qos=1 payload=from vantor-pub as $member
topic=$topic qos=1 payload=from a program built with pkg-config
EOF
diff "$tmp/expected" "$tmp/received" >&2 ||
    fail "the subscriber did not receive exactly the two messages above (- expected, + received)"
say "mosquitto_sub received:"
cat "$tmp/received"
wait "$readings_pid" || true
readings_pid=
got=$(grep -cxF "$readings_topic 230.5" "$tmp/readings" || true)
if [ "$got" != "$readings" ] || [ "$(wc -l <"$tmp/readings")" != "$readings" ]; then
    fail "the examples' subscriber received $got of $readings readings: $(cat "$tmp/readings")"
fi
say "the examples' $readings readings arrived"

# --- Purging them ---------------------------------------------------------
for u in $member $outsider; do
    userdel "$u"
done
new=$(pulled_in | tr '\n' ' ')
say "purging $packages${new:+ and what came with them: $new}"
# shellcheck disable=SC2086
apt_get purge -y $packages $new
installed=no

for p in $packages; do
    if dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^.[^n]'; then
        fail "$p is still known to dpkg as $(dpkg-query -W -f='${db:Status-Abbrev}' "$p")"
    fi
done
# A directory may stay when another package shares it or something else
# is in it (/lib, a symlink to usr/lib, among them); nothing else may.
left=
while IFS= read -r f; do
    [ "$f" != /. ] || continue
    if [ -e "$f" ] || [ -L "$f" ]; then
        if [ -d "$f" ] &&
            { dpkg -S "$f" >/dev/null 2>&1 || [ -n "$(ls -A "$f")" ]; }; then
            continue
        fi
        left="$left $f"
    fi
done <"$tmp/files"
[ -z "$left" ] || fail "left behind by the purge:$left"
[ ! -e /etc/vantord.conf ] || fail "/etc/vantord.conf is left behind"
! getent passwd vantord >/dev/null || fail "the user vantord is left behind"
! getent group "$client_group" >/dev/null || fail "the group $client_group is left behind"
! getent group "$secret_group" >/dev/null || fail "the group $secret_group is left behind"
[ ! -e "$secrets" ] || fail "$secrets is left behind"
orphans >"$tmp/orphans.after"
if ! cmp -s "$tmp/orphans.before" "$tmp/orphans.after"; then
    diff "$tmp/orphans.before" "$tmp/orphans.after" >&2 || true
    fail "files owned by a user or group that is gone differ from before the install (+ new)"
fi
named_paths >"$tmp/named.after"
if ! cmp -s "$tmp/named.before" "$tmp/named.after"; then
    diff "$tmp/named.before" "$tmp/named.after" >&2 || true
    fail "paths named after vantor differ from before the install (+ new)"
fi
installed_packages >"$tmp/packages.final"
if ! cmp -s "$tmp/packages.before" "$tmp/packages.final"; then
    diff "$tmp/packages.before" "$tmp/packages.final" >&2 || true
    fail "the installed packages differ from before the test"
fi
say "purged: no file, config, secret, user, group or package of theirs is left"
