#!/bin/sh
# The main job, end to end on one machine: installs what is needed, builds
# vantord and the tools, starts a mosquitto broker on 127.0.0.1 and vantord
# in a private mount namespace (its /run/vantord is its own, so a vantord
# already running here is left alone), publishes one message with
# vantor-pub and shows a mosquitto_sub subscriber receiving it. Everything
# it started is stopped and its files removed on the way out.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=$top/build-demo
topic=demo/hello
message="hello from vantor-pub at $(date +%T)"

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
cleanup() {
    status=$?
    trap - EXIT INT TERM
    for pid in $sub_pid $broker_pid; do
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

# vantord, the status check and the publisher share one private /run;
# vantord is stopped (SIGTERM, a clean exit) before the namespace ends.
: >"$tmp/vantord.conf"
sh scripts/run-isolated.sh sh -c '
    set -eu
    build=$1 port=$2 tmp=$3 topic=$4 message=$5
    "$build/service/vantord" --config "$tmp/vantord.conf" \
        --broker-port "$port" 2>"$tmp/vantord.log" &
    vantord=$!
    trap "kill $vantord 2>/dev/null; wait $vantord || true" EXIT
    echo "==> vantord started in a private mount namespace (pid $vantord)"
    "$build/tools/vantor-status" --wait 20
    echo "==> vantor-pub -t $topic -q 1 -m \"$message\""
    "$build/tools/vantor-pub" -t "$topic" -q 1 -m "$message" -v
' demo "$build" "$port" "$tmp" "$topic" "$message" || {
    status=$?
    echo "demo: vantord's log:" >&2
    cat "$tmp/vantord.log" >&2
    exit "$status"
}

wait "$sub_pid" || true
sub_pid=
say "mosquitto_sub received:"
cat "$tmp/received"
grep -qxF "topic=$topic qos=1 payload=$message" "$tmp/received"
say "the message went through libvantor, vantord and the broker"
