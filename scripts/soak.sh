#!/bin/sh
# Soak test: CLIENTS processes publish asynchronously through vantord to a
# local mosquitto for SECONDS, while the broker is stopped and started
# again at random moments. Then it checks that every publish got exactly
# one outcome, that every acknowledged qos 1 and qos 2 message reached a
# subscriber, and that vantord's memory stayed flat, and prints those
# figures. Everything runs in a private mount namespace
# (scripts/run-isolated.sh), so the machine's /run/vantord is never used.
#
#   sh scripts/soak.sh [SECONDS [CLIENTS]]     (default 180 s, 4 clients)
#
# SOAK_RATE sets each client's publishes per second (default 500).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=$top/build-faults

if [ "${1:-}" != --inside ]; then
    sh scripts/install-deps.sh
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$build" --target vantord soak_publisher
    exec sh scripts/run-isolated.sh sh "$0" --inside "$@"
fi
shift
seconds=${1:-180}
clients=${2:-4}
rate=${SOAK_RATE:-500}
window=256

work=$(mktemp -d)
bpid= vpid= spid=
cleanup() {
    for p in $spid $vpid $bpid; do
        kill "$p" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

now() { date +%s; }
# A random number from 0 to $1 - 1.
random() { echo $(($(od -An -N2 -tu2 /dev/urandom) % $1)); }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$vpid/status"; }
# Waits up to $1 seconds for the command after it to succeed.
within() {
    limit=$(($(now) + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ "$(now)" -lt "$limit" ] || return 1
        sleep 0.1
    done
}
probe() { mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t soak/probe -m probe; }

# The broker keeps its sessions on disk across restarts, and queues any
# number of messages for a subscriber that is away.
start_broker() {
    /usr/sbin/mosquitto -c "$work/mosquitto.conf" >>"$work/mosquitto.log" 2>&1 &
    bpid=$!
    within 10 probe
}
stop_broker() {
    kill "$bpid"
    wait "$bpid" || true
    bpid=
}
for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + $(random 30000)))
    cat >"$work/mosquitto.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous true
persistence true
persistence_location $work/
max_queued_messages 0
user $(id -un)
EOF
    if start_broker; then
        break
    fi
    kill "$bpid" 2>/dev/null || true
    bpid=
done
[ -n "$bpid" ] || { echo "soak: mosquitto does not start" >&2; exit 1; }

# A persistent session, so that what is queued for it while the broker
# restarts still arrives.
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -c -i vantor-soak-sub \
    -t 'soak/#' -v >"$work/received.txt" 2>"$work/sub.log" &
spid=$!
within 10 sh -c "mosquitto_pub -h 127.0.0.1 -p $port -q 1 -t soak/probe \
    -m probe && grep -q '^soak/probe' '$work/received.txt'" ||
    { echo "soak: the subscriber does not receive" >&2; exit 1; }

: >"$work/empty.conf"
"$build/service/vantord" --config="$work/empty.conf" --broker-port="$port" \
    >"$work/vantord.log" 2>&1 &
vpid=$!

pids=
i=1
while [ "$i" -le "$clients" ]; do
    # A client that hangs is stopped well after its time is up.
    timeout $((seconds + 60)) "$build/tests/faults/soak_publisher" "$i" \
        "$seconds" "$rate" "$window" "$work/pub-$i.txt" &
    pids="$pids $!"
    i=$((i + 1))
done

echo "soak: $clients clients x $rate/s for $seconds s, broker on port $port"
start=$(now)
sleep 5
rss_start=$(rss)
rss_max=$rss_start
restarts=0
while [ $(($(now) + 20)) -lt $((start + seconds)) ]; do
    sleep $((5 + $(random 11)))
    stop_broker
    sleep "$((1 + $(random 3)))"
    start_broker || { echo "soak: mosquitto does not restart" >&2; exit 1; }
    restarts=$((restarts + 1))
    r=$(rss)
    [ "$r" -le "$rss_max" ] || rss_max=$r
done

failed=0
for p in $pids; do
    wait "$p" || failed=1
done
rss_end=$(rss)
[ "$rss_end" -le "$rss_max" ] || rss_max=$rss_end

# Let the subscriber catch up: the broker hands a session its messages in
# order, so once a marker sent last has arrived, so has everything before
# it; a little quiet after it covers duplicates still on their way.
mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t soak/done -m done
within 120 grep -q '^soak/done' "$work/received.txt" ||
    echo "soak: the subscriber never caught up" >&2
sleep 2
kill "$spid"
wait "$spid" || true
spid=
kill "$vpid"
vantord_status=0
wait "$vpid" || vantord_status=$?
vpid=

cat "$work"/pub-*.txt >"$work/acked.txt"
# Every acknowledged qos 1 or 2 message must have been received.
undelivered=$(awk '
    FILENAME == ARGV[1] { got[$2] = 1; next }
    $1 == "ack" && $3 >= 1 { sure++; if (!($2 in got)) { lost++; print $2 " (qos " $3 ")" >"/dev/stderr" } }
    END { printf "%d %d\n", sure, lost }' "$work/received.txt" "$work/acked.txt" \
    2>"$work/lost.txt")
sure=${undelivered% *}
lost=${undelivered#* }
summary=$(awk '$1 == "summary" {
        for (i = 2; i <= NF; i++) { split($i, kv, "="); t[kv[1]] += kv[2] }
    }
    END {
        printf "publishes %d, outcomes %d, missing %d, duplicate %d, " \
            "start failures %d\n", t["started"], t["outcomes"], t["missing"],
            t["duplicate"], t["failed_starts"]
        printf "results: ok %d, failed %d, service error 1/2/3 %d/%d/%d, " \
            "rejected %d\n", t["r0"], t["r1"], t["r2"], t["r3"], t["r4"],
            t["r5"]
        exit (t["missing"] + t["duplicate"] > 0 || t["started"] == 0)
    }' "$work/acked.txt") || failed=1

echo "soak: $(($(now) - start)) s, $restarts broker restarts"
echo "$summary" | sed 's/^/soak: /'
echo "soak: acknowledged at qos 1 or 2: $sure, not received: $lost"
echo "soak: vantord RSS: start ${rss_start} kB, end ${rss_end} kB, max ${rss_max} kB"
echo "soak: vantord exit status $vantord_status"

[ "$lost" = 0 ] || failed=1
[ "$vantord_status" = 0 ] || failed=1
# Flat: what it holds after minutes is what it held after a few seconds,
# give or take allocator slack.
slack=$((rss_start / 4))
[ "$slack" -ge 8192 ] || slack=8192
if [ "$rss_end" -gt $((rss_start + slack)) ]; then
    echo "soak: vantord's memory grew by more than $slack kB" >&2
    failed=1
fi
if [ "$failed" != 0 ]; then
    echo "soak: FAILED; vantord's log:" >&2
    tail -n 20 "$work/vantord.log" >&2
    [ ! -s "$work/lost.txt" ] || echo "soak: not received:" $(head -n 20 "$work/lost.txt") >&2
    # Kept for a closer look.
    keep=$(mktemp -d /tmp/vantor-soak.XXXXXX)
    cp -r "$work"/. "$keep"
    echo "soak: everything is in $keep" >&2
    exit 1
fi
echo "soak: passed"
