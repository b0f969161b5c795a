# shellcheck shell=sh
# Sourced by the scripts that install packages. apt-get fails at once when
# another installation holds its locks (the machine's own updates, a build
# host's, another script): these wait for them instead.
#
# apt_get ARGS...: apt-get ARGS (as $sudo, when set), waiting up to ten
# minutes for dpkg's lock (DPkg::Lock::Timeout, apt 1.9.11 and later).
# apt_update: apt-get update the same way. It also takes the lock of the
# package lists, which DPkg::Lock::Timeout does not cover (apt 2.6), so a
# refusal for a lock is tried again, for as long.

apt_lock_wait=600

apt_get() {
    ${sudo:-} apt-get -o DPkg::Lock::Timeout=$apt_lock_wait "$@"
}

apt_update() {
    apt_err=$(mktemp)
    apt_waited=0
    while ! apt_get update 2>"$apt_err"; do
        if ! grep -q 'Could not get lock' "$apt_err" ||
            [ "$apt_waited" -ge "$apt_lock_wait" ]; then
            cat "$apt_err" >&2
            rm -f "$apt_err"
            return 1
        fi
        [ "$apt_waited" -gt 0 ] ||
            echo "apt-get update: waiting for another apt-get to finish" >&2
        sleep 5
        apt_waited=$((apt_waited + 5))
    done
    cat "$apt_err" >&2
    rm -f "$apt_err"
}
