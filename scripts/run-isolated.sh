#!/bin/sh
# Runs a command in a private mount namespace with an empty tmpfs on /run,
# so that the service endpoint /run/vantord/.reqsock it sees belongs to it
# alone: tests never touch the machine's /run and can run side by side.
# As root the namespace is an ordinary one; otherwise a user namespace maps
# the caller to root inside it so that the tmpfs can be mounted.
set -e
if [ "$(id -u)" = 0 ]; then
    flags=-m
else
    flags=-rm
fi
exec unshare $flags --propagation private -- \
    sh -c 'mount -t tmpfs -o mode=0755 vantor-test /run && exec "$@"' \
    run-isolated "$@"
