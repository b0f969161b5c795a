// What an asynchronous publish keeps on the heap while it is in flight:
// 10 000 publishes started against a server that does not answer yet,
// counted by the allocator layer of counting_malloc.c, for the library and
// for the raw client with a context and aio per request, whose difference
// is the library's own share; then the server answers them all and the
// heap must come back to where it was.
//
// Run it through scripts/run-isolated.sh: it listens on the service
// endpoint (kServiceUrl, endpoint.h) and refuses to unless /run is private.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <glib.h>

#include "async_clients.h"
#include "counting_malloc.h"
#include "endpoint.h"
#include "raw_client.h"
#include "rep_server.h"
#include "report.h"

using namespace vantor::bench;

namespace
{

constexpr int kServerWorkers = 8;

// The count once it has stopped moving: nng finishes queueing and reaping
// on its own threads after the calls that caused it have returned. Gives
// up after a few seconds and returns the last count.
heap_count settled()
{
    heap_count last = heap_count_now();
    int steady = 0;
    for (int i = 0; i < 200 && steady < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        heap_count now = heap_count_now();
        steady = now.bytes == last.bytes && now.blocks == last.blocks
                     ? steady + 1
                     : 0;
        last = now;
    }
    return last;
}

struct Footprint {
    double bytes_per_publish;
    double blocks_per_publish;
    double allocations_per_publish;
    long left_after_drain; // bytes, against before the start
    long failures;
};

template <typename Run> Footprint measure(RepServer &server, Run &run, long n)
{
    heap_count before = settled();
    run.start(int(n));
    heap_count in_flight = settled();
    server.start_workers(kServerWorkers);
    RunResult r = run.wait();
    server.stop_workers();
    heap_count after = settled();
    return {double(in_flight.bytes - before.bytes) / double(n),
            double(in_flight.blocks - before.blocks) / double(n),
            double(after.allocations - before.allocations) / double(n),
            after.bytes - before.bytes, r.failures};
}

void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

} // namespace

int main(int argc, char **argv)
{
    long n = 10000;
    if (argc == 3 && std::strcmp(argv[1], "--n") == 0) {
        n = std::strtol(argv[2], nullptr, 10);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--n PUBLISHES]\n", argv[0]);
        return 2;
    }
    if (n < 1 || !prepare_private_run())
        return 1;
    g_log_set_default_handler(quiet_log, nullptr);

    RepServer server(kServiceUrl);
    Vantor *handle = Vantor_new();
    if (Vantor_init(handle, nullptr) != VANTOR_OK)
        return 1;
    nng_socket raw;
    if (raw_dial(&raw, kServiceUrl) != 0)
        return 1;
    PublishArgs args{"bench/vantor/topic", std::vector<uint8_t>(64, 0xa5), 1,
                     false};
    auto request = publish_request(args.topic, args.payload.data(),
                                   args.payload.size(), args.qos, args.retain);

    // Once through both paths at full depth first, so that what nng makes
    // once and keeps (tables sized for n contexts, thread stacks, caches)
    // exists before anything is counted.
    server.start_workers(kServerWorkers);
    run_library(handle, args, int(n), n);
    run_raw_per_request(raw, request, int(n), n);
    server.stop_workers();

    LibraryRun lib_run(handle, args, n);
    Footprint lib = measure(server, lib_run, n);
    RawRun raw_run(raw, request, RawEnding::at_once, n);
    Footprint rawf = measure(server, raw_run, n);
    if (lib.failures + rawf.failures != 0)
        std::fprintf(stderr, "%ld publishes failed while draining\n",
                     lib.failures + rawf.failures);

    // The raw client's figure holds nng's context and aio, the message and
    // the raw job's own record; without that record it is what nng and the
    // message need, and the library's excess over it is the library's own.
    double floor = rawf.bytes_per_publish - double(raw_job_record_bytes());
    double ours = lib.bytes_per_publish - floor;
    std::string count = std::to_string(n);
    row("heap per in-flight async publish (" + count + " in flight)",
        format(lib.bytes_per_publish, "B"),
        "raw " + format(rawf.bytes_per_publish, "B"),
        lib.bytes_per_publish / rawf.bytes_per_publish);
    char text[64];
    std::snprintf(text, sizeof(text), "%.0f B", ours);
    row("  of which the library's own, beyond nng and the message (ratio "
        "to 1 KiB)",
        text, "nng+message " + format(floor, "B"), ours / 1024.0, Goal::at_most,
        1.0);
    std::snprintf(text, sizeof(text), "%.2f blocks", lib.blocks_per_publish);
    char base[64];
    std::snprintf(base, sizeof(base), "raw %.2f blocks",
                  rawf.blocks_per_publish);
    note_row("heap blocks per in-flight async publish", text, base);
    std::snprintf(text, sizeof(text), "%.2f", lib.allocations_per_publish);
    std::snprintf(base, sizeof(base), "raw %.2f", rawf.allocations_per_publish);
    note_row("allocations per async publish, start to end", text, base);
    note_row("heap left after the " + count + " drained",
             format(double(lib.left_after_drain), "B"),
             "raw " + format(double(rawf.left_after_drain), "B"));

    nng_close(raw);
    Vantor_delete(handle);
    return 0;
}
