#!/bin/sh
# Runs a command in a private mount namespace with an empty tmpfs on /run,
# so that the service endpoint /run/vantord/.reqsock it sees belongs to it
# alone: tests never touch the machine's /run and can run side by side.
# As root the namespace is an ordinary one; otherwise a user namespace maps
# the caller to root inside it so that the tmpfs can be mounted.
#
# Where the namespace or the tmpfs is refused (a container without the
# privilege, user namespaces turned off), nothing runs: the exit status is
# 77, which ctest takes for a skipped test, with the reason on stderr. The
# command's own exit status 77 is turned into 1, so that a failure of its
# own is never taken for that. Any other status is the command's; a command
# killed by a signal kills this script with the same signal.
#
# Listing a GoogleTest program's cases (PROGRAM --gtest_list_tests, as
# ctest's discovery does) needs no /run of its own and runs as it is, so
# that the cases are known, and reported skipped, even where the namespace
# is refused.
set -eu
skip=77

if [ "$#" -ge 2 ] && [ "$2" = --gtest_list_tests ]; then
    exec "$@"
fi

if [ "$(id -u)" = 0 ]; then
    flags=-m
else
    flags=-rm
fi

# Whether the namespace and the mount work at all, in a throwaway namespace
# of their own: a failure here is the machine's, never the command's.
if ! why=$(unshare $flags --propagation private -- \
    sh -c 'mount -t tmpfs -o mode=0755 vantor-test /run' 2>&1); then
    why=$(printf '%s' "$why" | tr '\n' ' ' | sed 's/ *$//')
    echo "run-isolated: skipped: no private mount namespace with a tmpfs" \
        "on /run here: ${why:-unshare or mount failed}" >&2
    exit "$skip"
fi

# The same again for the command. Should the mount fail now after all, the
# command does not run and the test is skipped as above.
exec unshare $flags --propagation private -- sh -c '
    skip=$1
    shift
    if ! why=$(mount -t tmpfs -o mode=0755 vantor-test /run 2>&1); then
        echo "run-isolated: skipped: cannot mount a tmpfs on /run: $why" >&2
        exit "$skip"
    fi
    rc=0
    "$@" || rc=$?
    if [ "$rc" = "$skip" ]; then
        echo "run-isolated: $1 exited with $skip, the status of a skipped" \
            "test; reported as a failure (exit status 1)" >&2
        exit 1
    fi
    if [ "$rc" -gt 128 ] && [ "$rc" -lt 160 ]; then
        # Killed by a signal: die of it too, for ctest to say which.
        # The command has dumped its core already, if it was to.
        ulimit -c 0
        kill "-$((rc - 128))" $$
    fi
    exit "$rc"
' run-isolated "$skip" "$@"
