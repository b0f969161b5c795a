#!/bin/sh
# The main job, end to end on one machine: installs what is needed, builds
# vantord and the tools, starts a mosquitto broker on 127.0.0.1 and vantord
# in a private mount namespace (its /run/vantord is its own, so a vantord
# already running here is left alone), publishes one message with
# vantor-pub and shows a mosquitto_sub subscriber receiving it; then stops
# the broker, publishes a second message, which vantord keeps in its store,
# starts the broker again and shows that message arriving. Everything it
# started is stopped and its files removed on the way out.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=$top/build-demo
topic=demo/hello
message="hello from vantor-pub at $(date +%T)"
stored="published while the broker was away, at $(date +%T)"

. scripts/broker.sh

say() {
    printf '==> %s\n' "$*"
}

sh scripts/install-deps.sh
say "building vantord, vantor-pub and vantor-status in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vantord vantor-pub vantor-status

tmp=$(mktemp -d)
broker_pid=
sub_pid=
inside=
cleanup() {
    status=$?
    trap - EXIT INT TERM
    for pid in $inside $sub_pid $broker_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! start_broker "$tmp" "$(id -un)"; then
    cat "$tmp/mosquitto.log" >&2
    echo "demo: mosquitto does not start" >&2
    exit 1
fi
say "mosquitto broker listening on 127.0.0.1:$port"

mosquitto_sub -h 127.0.0.1 -p "$port" -i vantor-demo-sub -q 1 -t 'demo/#' \
    -F 'topic=%t qos=%q payload=%p' -C 1 -W 30 >"$tmp/received" &
sub_pid=$!
wait_for_line 'vantor-demo-sub 1 demo/#' 100 "$tmp/mosquitto.log" || {
    echo "demo: the subscriber did not subscribe" >&2
    exit 1
}
say "mosquitto_sub subscribed to demo/#"

# vantord, the status checks and the publisher share one private /run;
# vantord is stopped (SIGTERM, a clean exit) before the namespace ends.
# In the middle the broker is stopped and started again from out here:
# the two sides wait for each other through files in $tmp.
: >"$tmp/vantord.conf"
sh scripts/run-isolated.sh sh -c '
    set -eu
    build=$1 port=$2 tmp=$3 topic=$4 message=$5 stored=$6
    await() {
        i=0
        until [ -e "$tmp/$1" ]; do
            i=$((i + 1))
            [ "$i" -le 300 ] || { echo "demo: no $1" >&2; exit 1; }
            sleep 0.1
        done
    }
    "$build/service/vantord" --config "$tmp/vantord.conf" \
        --broker-port "$port" --store-file "$tmp/outbox.db" \
        2>"$tmp/vantord.log" &
    vantord=$!
    trap "kill $vantord 2>/dev/null; wait $vantord || true" EXIT
    echo "==> vantord started in a private mount namespace (pid $vantord)," \
        "with its store in $tmp/outbox.db"
    "$build/tools/vantor-status" --wait 20
    echo "==> vantor-pub -t $topic -q 1 -m \"$message\""
    "$build/tools/vantor-pub" -t "$topic" -q 1 -m "$message" -v
    touch "$tmp/published"
    await broker-stopped
    until ! "$build/tools/vantor-status" --check --quiet 2>/dev/null; do
        sleep 0.1
    done
    "$build/tools/vantor-status" || true
    echo "==> vantor-pub -t demo/stored -q 1 -r -m \"$stored\""
    "$build/tools/vantor-pub" -t demo/stored -q 1 -r -m "$stored" -v
    touch "$tmp/stored"
    await broker-started
    "$build/tools/vantor-status" --wait 30
    await received-stored
' demo "$build" "$port" "$tmp" "$topic" "$message" "$stored" &
inside=$!

fail_inside() {
    echo "demo: vantord's log:" >&2
    cat "$tmp/vantord.log" >&2
    exit 1
}
# Waits up to 30 s for the file $1 in $tmp, while the inside runs.
await() {
    i=0
    until [ -e "$tmp/$1" ]; do
        i=$((i + 1))
        if [ "$i" -gt 300 ] || ! kill -0 "$inside" 2>/dev/null; then
            [ -e "$tmp/$1" ] || fail_inside
        fi
        sleep 0.1
    done
}

await published
wait "$sub_pid" || true
sub_pid=
say "mosquitto_sub received:"
cat "$tmp/received"
grep -qxF "topic=$topic qos=1 payload=$message" "$tmp/received" || fail_inside

say "stopping the broker"
kill "$broker_pid"
wait "$broker_pid" 2>/dev/null || true
broker_pid=
touch "$tmp/broker-stopped"
await stored
say "starting the broker again on 127.0.0.1:$port"
restart_broker || {
    cat "$tmp/mosquitto-again.log" >&2
    echo "demo: mosquitto does not start again" >&2
    exit 1
}
# Retained, so that it reaches this subscriber also when vantord delivers
# it before the subscription is in place.
mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -t demo/stored \
    -F 'topic=%t qos=%q payload=%p' -C 1 -W 30 \
    >"$tmp/received-stored.txt" &
sub_pid=$!
touch "$tmp/broker-started"
wait "$sub_pid" || true
sub_pid=
touch "$tmp/received-stored"
wait "$inside" || fail_inside
say "mosquitto_sub received, once the broker was back:"
cat "$tmp/received-stored.txt"
grep -qxF "topic=demo/stored qos=1 payload=$stored" \
    "$tmp/received-stored.txt" || fail_inside
say "both messages went through libvantor, vantord and the broker; the" \
    "second was kept in vantord's store while the broker was away"
