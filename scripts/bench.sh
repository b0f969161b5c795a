#!/bin/sh
# Builds the benchmarks and runs them all, prints one table with every
# figure and ratio, and writes it with the machine's description and what
# each figure means to BENCHMARKS.md at the top of the tree.
#
#   sh scripts/bench.sh           the full run, a few minutes
#   sh scripts/bench.sh --quick   a smoke test with short runs (the table
#                                 is printed but BENCHMARKS.md is left alone)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

quick=
case "${1:-}" in
--quick) quick=--quick ;;
"") ;;
*)
    echo "usage: sh scripts/bench.sh [--quick]" >&2
    exit 2
    ;;
esac

sh scripts/install-deps.sh

build="build-bench"
# A plain optimised build: the benchmarks are not built under sanitizers.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTOR_SANITIZE= -DVANTOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target codec_bench publish_bench \
    memory_bench e2e_bench store_bench close_bench hostile_bench acl_bench \
    vantord

out=$(mktemp -d /tmp/vantor-bench-XXXXXX)
trap 'rm -rf "$out"' EXIT INT TERM
failed=

# run NAME COMMAND...: the command's table rows go to $out/NAME.rows, the
# rest of what it says to $out/NAME.log.
run() {
    name=$1
    shift
    echo "=== $name: $*" >&2
    if "$@" >"$out/$name.out" 2>"$out/$name.log"; then
        :
    else
        echo "$name failed" >&2
        failed="$failed $name"
    fi
    grep '^TABLE|' "$out/$name.out" | cut -d'|' -f2- >"$out/$name.rows" || :
    # The programs say on stderr only what went wrong along the way, except
    # the codec's, where Google Benchmark's own report goes.
    [ "$name" = codec ] || cat "$out/$name.log" >&2
}

isolated="sh scripts/run-isolated.sh"
bench=$build/bench

if [ -z "$quick" ]; then
    run codec "$bench/codec_bench"
else
    run codec "$bench/codec_bench" --benchmark_min_time=0.01
fi
# shellcheck disable=SC2086
run publish $isolated "$bench/publish_bench" $quick
# shellcheck disable=SC2086
if [ -z "$quick" ]; then
    run memory $isolated "$bench/memory_bench"
else
    run memory $isolated "$bench/memory_bench" --n 2000
fi

# A profile of the end-to-end path, when perf can record here.
perf_dir=
if command -v perf >/dev/null 2>&1 &&
    perf record -q -e cpu-clock -o "$out/probe.data" true >/dev/null 2>&1; then
    perf_dir=$out/perf
    mkdir -p "$perf_dir"
fi
# shellcheck disable=SC2086
run e2e $isolated "$bench/e2e_bench" --vantord "$build/service/vantord" \
    ${perf_dir:+--perf-dir "$perf_dir"} $quick

# shellcheck disable=SC2086
run store $isolated "$bench/store_bench" --vantord "$build/service/vantord" \
    $quick
if [ -z "$quick" ]; then
    run close $isolated "$bench/close_bench" --vantord "$build/service/vantord"
else
    run close $isolated "$bench/close_bench" --vantord "$build/service/vantord" \
        --rounds 3
fi

# shellcheck disable=SC2086
run hostile $isolated "$bench/hostile_bench" --vantord \
    "$build/service/vantord" $quick

# shellcheck disable=SC2086
run acl $isolated "$bench/acl_bench" --vantord "$build/service/vantord" \
    $quick

# --- The table --------------------------------------------------------------

table=$out/table.md
{
    echo "| Figure | Ours | Baseline | Ratio | Target | Verdict |"
    echo "|---|---|---|---|---|---|"
    for name in codec publish memory e2e store close hostile acl; do
        awk -F'|' '{ printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6 }' \
            "$out/$name.rows"
    done
} >"$table"

# Where the CPU time of each profiled phase went, by whose code it is:
# ours (libvantor, vantord's own code), the transport (nng, the kernel, the
# C library) or MQTT (libmosquitto and the broker).
profile=$out/profile.md
: >"$profile"
if [ -n "$perf_dir" ]; then
    for data in "$perf_dir"/*.data; do
        [ -f "$data" ] || continue
        phase=$(basename "$data" .data)
        perf report -i "$data" --stdio -g none --no-children \
            --sort comm,dso,sym 2>/dev/null |
            awk -v phase="$phase" '
                /^#/ || NF < 5 { next }
                {
                    pct = $1; sub("%", "", pct)
                    comm = $2; dso = $3; sym = $5
                    if (comm == "mosquitto") who = "mosquitto broker (all of its time)"
                    else if (dso ~ /libvantor/) who = "libvantor.so (ours)"
                    else if (dso == "vantord") who = "vantord, its own code (ours)"
                    else if (dso ~ /libnng/) who = "nng"
                    else if (dso ~ /kernel/) {
                        if (sym ~ /wake|spin_unlock_irq|task_switch|schedule|futex|switch_to|idle/)
                            who = "kernel: thread wake-ups, switches, futexes"
                        else if (sym ~ /unix|sock|skb|tcp|ip_|epoll|ep_|poll|inet|net/)
                            who = "kernel: sockets and polling"
                        else
                            who = "kernel: other (syscall entry and exit, memory)"
                    } else if (dso ~ /libc|libstdc|libm|ld-linux|libpthread|libgcc/) {
                        if (sym ~ /lll_|futex|mutex|cond|sem_/)
                            who = "libc: locks and thread hand-offs"
                        else if (sym ~ /alloc|free|_int_|tcache|malloc|new|delete/)
                            who = "libc: malloc and free"
                        else
                            who = "libc: other (syscall wrappers, memcpy)"
                    } else if (dso ~ /libmosquitto/) who = "libmosquitto (in vantord or the harness)"
                    else if (dso ~ /glib/) who = "GLib"
                    else if (dso == "e2e_bench") who = "benchmark harness"
                    else who = "other (" dso ")"
                    share[who] += pct
                }
                END {
                    printf "Profile `%s` (perf, cpu-clock, this program + vantord + broker):\n\n", phase
                    printf "| Code | Share of CPU samples |\n|---|---|\n"
                    n = 0
                    for (w in share) { names[++n] = w }
                    for (i = 1; i <= n; i++)
                        for (j = i + 1; j <= n; j++)
                            if (share[names[j]] > share[names[i]]) {
                                t = names[i]; names[i] = names[j]; names[j] = t
                            }
                    for (i = 1; i <= n; i++)
                        printf "| %s | %.1f %% |\n", names[i], share[names[i]]
                    printf "\n"
                }' >>"$profile"
    done
fi

echo
cat "$table"
echo
cat "$profile"
if [ -n "$failed" ]; then
    echo "failed:$failed" >&2
fi

[ -z "$quick" ] || exit 0

# --- BENCHMARKS.md ----------------------------------------------------------

cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)

# The CPUs this run could use: those it may run on, or fewer when its
# cgroup has a CPU quota (cgroup v2 cpu.max, or v1 cfs_quota_us).
cpus=$(nproc)
quota=$(
    cg=$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)
    v1=$(awk -F: '$2 ~ /(^|,)cpu(,|$)/ { print $3 }' /proc/self/cgroup)
    if [ -r "/sys/fs/cgroup$cg/cpu.max" ]; then
        cat "/sys/fs/cgroup$cg/cpu.max"
    elif [ -r "/sys/fs/cgroup/cpu$v1/cpu.cfs_quota_us" ]; then
        echo "$(cat "/sys/fs/cgroup/cpu$v1/cpu.cfs_quota_us")" \
            "$(cat "/sys/fs/cgroup/cpu$v1/cpu.cfs_period_us")"
    fi 2>/dev/null | awk '$1 ~ /^[0-9]+$/ && $1 > 0 && $2 > 0 {
        q = $1 / $2; printf "%d\n", q == int(q) ? q : int(q) + 1 }'
)
if [ -n "$quota" ] && [ "$quota" -lt "$cpus" ]; then
    cpus=$quota
fi
{
    cat <<EOF
# Benchmarks

Generated by \`sh scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC');
run the same command to regenerate this file.

- Machine: $cpus CPUs, ${cpu:-unknown CPU}, Linux $(uname -r)
- Build: \`$build\`, RelWithDebInfo (-O2 -g), no sanitizers
- Libraries: nng $(dpkg-query -W -f='${Version}' libnng1 2>/dev/null || echo '?'),
  FlatBuffers $(dpkg-query -W -f='${Version}' libflatbuffers-dev 2>/dev/null || echo '?'),
  libmosquitto and mosquitto $(dpkg-query -W -f='${Version}' mosquitto 2>/dev/null || echo '?')
EOF
    if [ "$cpus" -lt 11 ]; then
        echo "- Only $cpus CPUs for the 8-process run's 11 busy processes (8 clients,"
        echo "  vantord, the broker, the subscriber): see *8 processes* below."
    fi
    if [ -n "$failed" ]; then
        echo "- Programs that failed in this run:$failed"
    fi
    cat <<'EOF'

Every comparison runs both sides in the same run, on the same machine,
with the same bytes, interleaved so that noise falls on both; the ratio is
ours over the baseline (lower is better for times, higher for rates).
A row with a budget instead of a baseline (CPU per publication, threads,
the library's own heap) gives the ratio to the budget; the counts of lost
and late replies have a limit and no ratio.
These machines are noisy: take the ratios, not the absolute figures, and
expect a few percent of scatter from one run to the next.

## Results

EOF
    cat "$table"
    echo
    cat "$profile"
    cat <<'EOF'
## What each figure means

**Codec** (`bench/codec_bench.cpp`, Google Benchmark as the harness).
`serialize_pubmsg` and `deserialize_pubmsg` with the topic
`bench/vantor/topic`, qos 1, and payloads of 64 B, 1 KiB and 64 KiB. Each
of 4000 rounds runs a short batch (about 40 µs) of every side in turn; a
figure is the median time per call over the rounds and a ratio the median
of the within-round ratios.
- *bare builder + same heap copy-out*: a `FlatBufferBuilder` with the
  codec's settings (1024-byte initial block, minimum alignment 8, force
  defaults off, vtable deduplication on), building the same table in the
  same order, then handing out the finished bytes as the codec must: an
  exact-size `malloc` block holding a copy. This is the like-for-like
  comparison.
- *bare builder alone*: the same build with the bytes left in the
  builder's block, which dies with it. The difference to the codec is the
  copy-out that the codec's contract demands (a caller-owned `malloc`
  buffer), so it cannot close without changing the contract.
- *floor*: `malloc` and `memcpy` of the finished bytes, nothing else.
- *bare accessors, same copies*: the generated accessors reading the same
  buffer and handing out the same copies (`strdup` of the topic, `malloc`
  and `memcpy` of the payload); the reader's floor is those copies alone.
- glibc's mmap and trim thresholds are fixed for this program, so that a
  64 KiB message does not pay for fresh pages on one side only.

**Synchronous publish** (`bench/publish_bench.cpp`, run in a private mount
namespace through `scripts/run-isolated.sh`). A minimal REP0 server in the
same process listens on the real endpoint `ipc:///run/vantord/.reqsock` and
answers every request at once with the same acknowledgement. `Vantor_publish`
(64 B payload, qos 1) against a raw REQ0 socket with the library's
timeouts and resend time sending the identical request bytes and checking
the reply's type. 40 alternating rounds of 500 calls per side; median and
p99 of the per-call latency over all calls. The same rounds, on the same
handle, time `Vantor_send` of a message object without properties (built
once) against `Vantor_publish` of the same values: what the message and
its outcome cost on the hot path, at most 3 % more.

**Asynchronous publish** (same program). K publishes kept in flight until
a total (sized for about 0.25 s per run) has completed; every completion
starts the next from the completion thread, the same way for every side.
Messages per second, median over 9 rounds in turning order, and the median
of the within-round ratios.
- *raw, ctx+aio per request*: the raw client doing the work that the
  library must do per request: its own context and aio opened at the
  start, closed and handed to `nng_aio_reap` from the completion at the end.
- *raw per request + final self-completion*: the same client ending each
  job as the library's jobs do, by finishing its own aio once more
  (`nng_aio_finish`) and ending in that extra run; *aio reused* does that
  but keeps the aio for a later job instead of reaping it. These two show
  what the library's way of ending a job costs and what reusing aios would
  win back.
- *raw, pooled contexts*: K contexts and aios made once and cycled: what
  the transport allows without any per-request setup.

**Memory** (`bench/memory_bench.cpp`, with an allocator layer,
`bench/counting_malloc.c`, that counts every block of the process). 10 000
publishes started against a server that does not answer yet; the heap
they hold, per publish, for the library and for the raw per-request client.
The raw client's figure, less its own job record, is what nng (the
context, the aio) and the message need; the library's excess over it is
its own share, whose target is 1 KiB. Then the server answers them all and
the heap is counted again.

**End to end** (`bench/e2e_bench.cpp`, run in a private mount namespace). A
mosquitto broker on 127.0.0.1 (no limit on in-flight or queued messages),
vantord connected to it with an empty key file, and a libmosquitto
subscriber to `bench/e2e/+` at qos 0 counting arrivals; every run publishes
64 B payloads on a topic of its own. A rate is messages per second from the
first publish to the later of the last answer and the last arrival at the
subscriber; the rates shown are medians over 3 rounds, each round running
every side once in an order that turns, and a ratio of rates is the median
of the within-round ratios.
- *raw nng ceiling*: a raw REQ0 client with the library's timeouts to a
  REP0 server process (8 workers, each answering every request at once with
  the same acknowledgement), no broker: what nng's own REQ/REP gives between
  two processes on this machine. vantord speaks the same wire format, so a
  ratio above 1 means that it answers faster than nng's REP0 socket would.
  For asynchronous runs the better of the per-request and pooled raw
  clients at the same K.
- *sync, p50 latency as a rate*: one program calling `Vantor_publish`
  through vantord and the broker (qos 1: answered once the broker's PUBACK
  is in; qos 0: once written to the broker), against the raw client's round
  trip to the ceiling; 6 rounds of 1000 calls per side, the p50 of every
  call's latency on each side. The ratio is the ceiling's p50 over ours,
  which is our rate (1/p50) over the ceiling's: higher is better, 1 is a
  bare nng round trip. The p99s are shown beside.
- *async K=1024*: one program keeping 1024 `Vantor_publish_async` in
  flight, qos 1, 20 000 publications per run, against the ceiling at the
  same depth.
- *8 processes*: eight client processes (copies of the benchmark) told to
  start at once, each keeping 128 publishes in flight through libvantor,
  qos 1, 40 000 publications in all through one vantord; against one
  libmosquitto client publishing the same number directly to the broker,
  with its in-flight window (`MOSQ_OPT_SEND_MAXIMUM`) at 1024 and 1024 in
  flight, and at 128 with 128 in flight. On a machine with fewer cores than
  the 11 busy processes of this run (8 clients, vantord, the broker, the
  subscriber), the clients' own CPU time comes out of what vantord and the
  broker could use, while the direct client is a single process: there the
  figure shows how the cores are shared more than how far vantord goes, and
  it understates what vantord does with cores to spare.
- *direct libmosquitto*: the single-program work done by a libmosquitto
  client talking to the broker itself, waiting for each publish to complete
  (PUBACK at qos 1, written at qos 0) or with 1024 in flight.
- *bound* rows: what limits a comparison from outside vantord, measured in
  the same rounds.
  - *vantord's transport answering at once*: `instant_server`, built from
    vantord's own loop, framing and connection code, answering every
    request in the turn it arrived, with no broker and no bookkeeping
    behind it, against the same raw client as the ceiling. It is the most
    any server of this design could give that client: at K=1024 the raw
    client cannot go faster than this whatever vantord did with the
    broker.
  - *the broker's qos 1 round trip*: a libmosquitto client without its
    thread, waiting on its own socket for each PUBACK (publish to PUBACK,
    p50). A relay answers a qos 1 publication no sooner than its client's
    round trip to it plus this, so *the most a relay could reach* is the
    ceiling's p50 over the instant server's p50 plus the broker's round
    trip.
  - *mosquitto's busy share*: the broker's CPU time over the run's wall
    time. Near 1.00 its one thread is what limits the run: the direct
    client at window 128 gets the broker's own ceiling, and the 8
    processes cannot exceed it.
- *vantord CPU per publication*: vantord's utime + stime from
  /proc/PID/stat (all its threads, ended ones included) read before and
  after every run of the kind, summed over the rounds and divided by the
  publications of those runs; the budget is 50 µs. /proc counts in clock
  ticks (10 ms), so each reading is off by up to a tick: the full run's sums
  cover hundreds of them, a `--quick` run's figures are rough.
- *vantord threads, idle*: `Threads:` of /proc/PID/status after 200
  publishes and 0.5 s without traffic, with one client connected; the
  budget is 3.
- *replies lost or later than 0.9 s*: one raw REQ0 connection sends a burst
  of D qos 1 publications, all started at once, for D = 1, 16, 128, 1024,
  4096 and 16 384 in turn, the broker confirming. The client never resends,
  so a reply that vantord drops stays missing instead of being fetched
  again. A reply is *late* when it comes more than 0.9 s after nng handed
  its request to the connection, the moment at which the library's REQ
  socket starts its 1 s resend timer: a late reply is one the library would
  have asked for again. A request is *lost* when no reply came within 5 s
  (vantord answers every publication within its 2.5 s confirmation
  timeout), or when it could not be handed to the connection within the
  library's 3 s send timeout (nng writes a connection's requests one at a
  time, so a burst waits in the client's queue while vantord is not
  reading; a program would see "Sending fails"). *all in* is the time from
  the first start to the last reply; refusals (error replies) are counted
  apart. The limit is 0 at every depth.
- *vantord RSS*: vantord's resident memory from /proc when idle (as above);
  1 s after a burst of 10 000 qos 1 publications on one connection (the same
  client as the bursts), broker confirming, all answered, and its peak
  during that burst; then, at the end of the run, with 10 000 publications
  held by a broker stopped with SIGSTOP for up to 2 s, with the replies
  that never came and those refused once the broker resumed, and once
  vantord's memory of answered requests (5 s, for answering resends) has
  expired.
- *Profile*: perf's CPU samples of this program, vantord and the broker
  while the named phase runs, grouped by whose code they fall in.

**Store** (`bench/store_bench.cpp`, run in a private mount namespace).
vantord with `--store-file` in a temporary directory and a broker that
comes and goes on 127.0.0.1; one program keeping 128 `Vantor_publish_async`
in flight, qos 1, 256-byte payloads, 20 000 publications per run, 2 rounds.
- *broker away*: vantord has no broker, so every publication is stored
  and answered as stored once its transaction is committed; the rate of
  the whole run against a budget of 5000 a second.
- *drain*: vantord is held stopped while the broker starts and a
  subscriber subscribes, then let go; from the moment vantord reports the
  broker connection to the last stored message at the subscriber, against
  the same program publishing the same number with the broker there all
  along (from its first publish to the last message at the subscriber).
- *with a store vs without*: two vantords connected to the same broker,
  one with a store and one without, the window roomy (K=128 against 1024)
  and the store empty, so that nothing is stored; the same raw REQ0 client
  on each in turn, 16 alternating runs of 2500, the rate over all runs of a
  side; at qos 1 (the store stays out of the way: goal 0.97) and at qos 2,
  which with a store always goes through it (shown, no goal).

**Closing a handle** (`bench/close_bench.cpp`, run in a private mount
namespace). 30 rounds of `Vantor_init`, 300 asynchronous qos 1 publishes
and `Vantor_delete` with them in flight, against vantord and mosquitto and
against a stand-in service that never answers; the host's threads and
descriptors are counted after nng's first use and 0.5 s after the last
round. And `Vantor_delete` called from a completion callback of its own
handle. The bound is the 2 s the delete waits at most.

**Hostile peers** (`bench/hostile_bench.cpp`, run in a private mount
namespace, as root). Each attack runs against a fresh vantord with the
default settings but `socket-mode` 0666, with mosquitto on 127.0.0.1; the
attackers are copies of the program that change to uid 65534 before they
connect and speak nng's IPC framing by hand, while the program itself, as
root, is the other user whose service is measured: a REQ0 connection made
before the attack sends a status request every 10 ms and times each from
send to reply (never resent). RSS growth is vantord's peak resident set
(/proc, every 10 ms) during the attack over its resident set before it. The
targets are those vantord must meet; these rows have no baseline.
- *flood of unread stats requests*: 256 connections (the default per uid)
  each write the handshake and 4369 stats requests, 64 KiB, in one write,
  and never read a reply. Held for 3 s, and longer while vantord is still
  busy (over a fifth of a CPU in the last 0.5 s), 15 s at most: vantord's
  RSS growth, root's status requests (worst and p50), vantord's CPU time
  over that time.
- *kept up by reconnecting*: the same, but each connection, once written,
  is closed and opened again at once, over and over for 8 s; meanwhile
  root publishes 10 times at qos 1, evenly spread, each as `vantor-pub -q 1`
  does (a new handle, `Vantor_init`, `Vantor_publish`, `Vantor_delete`):
  those that fail (and how many at `Vantor_init`, the dial), the RSS growth
  and the status requests.
- *from a refused uid*: the first flood, with vantord started with
  `allow-uid=0`, so that every request of the attacker is refused.
- *half-sent messages*: 256 connections each write the handshake and all
  but the last byte of one frame of 1.1 MB (under vantord's largest
  request at the default `max-payload`), as fast as vantord takes them;
  the RSS growth until 1 s after all is written (or after 5 s of trying).
- *peer with 50 stats replies*: three connections of root, each sending 50
  stats requests, read their replies at 1 B/s, at 100 B/s and not at all,
  for 15 s: when vantord closed each, or that it is still served then, and
  how much each read. A reader that makes progress is to be served; one
  that reads nothing closed at the 10 s bound.
- *two publications with one request id*: two connections of this process
  (so one pid), one after the other, each send one qos 1 publication of a
  1 KiB payload with the same request id on the same topic; how many of
  them reach a subscriber. When they differ in one byte in the middle of
  the payload both are to be published; the same bytes twice are a resend,
  shown for comparison.
EOF
} >BENCHMARKS.md
echo "wrote BENCHMARKS.md" >&2
