#!/bin/sh
# scripts/run-isolated.sh where the namespace is refused, and the exit
# statuses it hands on where it is not.
# - A refused namespace or tmpfs (an unshare or mount on PATH that fails)
#   runs nothing and exits 77, the skip status, with one line saying why.
#   Listing a test program's cases still runs.
# - Inside the namespace /run is its own tmpfs; the command's status comes
#   back as it is, but 77, which becomes a failure, and a signal kills the
#   script with that signal.
# Exits 77 itself, after the first checks, when this machine refuses the
# namespace, since the rest cannot be checked here.
# usage: check_run_isolated.sh RUN_ISOLATED
set -u
isolate=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

fail() {
    echo "FAIL: $*"
    failed=1
}

# A stand-in for TOOL that fails as a refused one would.
fake() {
    mkdir -p "$tmp/$1"
    printf '#!/bin/sh\necho "%s: %s" >&2\nexit %s\n' "$2" "$3" "$4" \
        >"$tmp/$1/$2"
    chmod +x "$tmp/$1/$2"
}
fake no-unshare unshare "unshare failed: Operation not permitted" 1
fake no-mount mount "mount point /run: permission denied" 32

# run DIR_ON_PATH ARGS...: runs the script, with DIR_ON_PATH first on PATH
# when not empty; sets status, out and err.
run() {
    dir=$1
    shift
    if [ -n "$dir" ]; then
        PATH="$tmp/$dir:$PATH" sh "$isolate" "$@" >"$tmp/out" 2>"$tmp/err"
    else
        sh "$isolate" "$@" >"$tmp/out" 2>"$tmp/err"
    fi
    status=$?
    out=$(cat "$tmp/out")
    err=$(cat "$tmp/err")
}

# Whether this machine gives the namespace at all.
run "" true
refused=$status
[ "$refused" = 77 ] || [ "$refused" = 0 ] ||
    fail "true in the namespace: exit status $refused ($err)"

# Refused: what fails, and the words the reason must hold (where unshare
# itself fails here, the fake mount is never reached).
[ "$refused" = 77 ] && mount_words= || mount_words="permission denied"
for c in "no-unshare|Operation not permitted" "no-mount|$mount_words"; do
    dir=${c%%|*} words=${c#*|}
    run "$dir" sh -c 'echo ran'
    [ "$status" = 77 ] || fail "$dir: exit status $status, not 77 ($err)"
    [ -z "$out" ] || fail "$dir: the command ran: $out"
    [ "$(printf '%s\n' "$err" | wc -l)" = 1 ] ||
        fail "$dir: not one line on stderr: $err"
    case $err in
    "run-isolated: skipped: "*"$words"*) ;;
    *) fail "$dir: the reason does not say why: $err" ;;
    esac
done
# No namespace needed to list a program's cases.
run no-unshare echo --gtest_list_tests
[ "$status" = 0 ] && [ "$out" = --gtest_list_tests ] ||
    fail "listing: exit status $status, output '$out' ($err)"

if [ "$refused" = 77 ]; then
    [ "$failed" = 0 ] || exit 1
    echo "skipped the statuses: this machine refuses the namespace"
    exit 77
fi

# Inside: the status each command should end with.
for c in "exit 0|0" "exit 3|3" "exit 77|1" "kill -SEGV \$\$|139" \
    "kill -TERM \$\$|143"; do
    cmd=${c%|*} want=${c##*|}
    run "" sh -c "$cmd"
    [ "$status" = "$want" ] ||
        fail "'$cmd': exit status $status, not $want ($err)"
done
run "" sh -c 'exit 77'
case $err in
*"exited with 77"*"failure"*) ;;
*) fail "exit 77: no word of it on stderr: $err" ;;
esac
# /run is a tmpfs of its own, empty at first.
run "" sh -c 'awk '\''$2 == "/run" { s = $1 } END { print s }'\'' \
    /proc/self/mounts; ls -A /run'
[ "$out" = vantor-test ] ||
    fail "/run inside is not the empty tmpfs vantor-test: $out ($err)"

[ "$failed" = 0 ] && echo "run-isolated.sh skips, isolates and hands on statuses as it should"
exit "$failed"
