// The client against nng alone, both talking to the same minimal REP0
// server on the real endpoint inside this process:
//   sync:  Vantor_publish against a raw REQ0 client sending the identical
//          request bytes, latency median and p99;
//   async: Vantor_publish_async with K in flight against a raw client
//          doing the same work per request (own context and aio, released
//          at the end) and against a raw client cycling a pool of K
//          contexts, messages per second.
//   send:  Vantor_send of a message without properties against
//          Vantor_publish of the same values, latency median.
// Both sides run in alternating rounds, so that noise falls on both.
//
// Run it through scripts/run-isolated.sh: it listens on the service
// endpoint (kServiceUrl, endpoint.h) and refuses to unless /run is private.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "async_clients.h"
#include "endpoint.h"
#include "raw_client.h"
#include "rep_server.h"
#include "report.h"
#include "stats.h"
#include "vantor.h"

using namespace vantor::bench;

namespace
{

using Clock = std::chrono::steady_clock;

struct Options {
    int sync_rounds = 40;
    int sync_calls = 500; // per side and round
    int async_rounds = 9;
    double async_seconds = 0.25; // per side and round
    long async_min_total = 1000;
    int server_workers = 8;
    size_t payload = 64;
    bool sync = true;
    std::vector<int> ks = {1, 16, 128, 1024};
};

void usage(const char *prog)
{
    std::fprintf(
        stderr,
        "usage: %s [--quick] [--payload BYTES] [--k K,...] [--no-sync]\n"
        "  --quick    a fraction of the rounds, for a smoke test\n"
        "  --k        the numbers in flight to try (1,16,128,1024)\n"
        "  --no-sync  skip the synchronous latency\n",
        prog);
}

bool parse(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            o->sync_rounds = 4;
            o->async_rounds = 1;
            o->async_seconds = 0.05;
        } else if (std::strcmp(argv[i], "--payload") == 0 && i + 1 < argc) {
            o->payload = size_t(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--k") == 0 && i + 1 < argc) {
            o->ks.clear();
            for (char *s = argv[++i]; *s != '\0';) {
                char *end = nullptr;
                long k = std::strtol(s, &end, 10);
                if (end == s || k < 1)
                    return false;
                o->ks.push_back(int(k));
                s = *end == ',' ? end + 1 : end;
            }
        } else if (std::strcmp(argv[i], "--no-sync") == 0) {
            o->sync = false;
        } else {
            usage(argv[0]);
            return false;
        }
    }
    return true;
}

double ns_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// Latency of one synchronous publish, both ways, in alternating rounds.
void bench_sync(const Options &o, Vantor *handle, nng_socket raw,
                const PublishArgs &args, const std::vector<uint8_t> &request)
{
    std::vector<double> lib, rawt;
    long failures = 0;
    auto lib_round = [&] {
        for (int i = 0; i < o.sync_calls; i++) {
            auto t0 = Clock::now();
            int rv = Vantor_publish(handle, args.topic, args.payload.data(),
                                    args.payload.size(), args.qos, args.retain,
                                    nullptr);
            lib.push_back(ns_since(t0));
            failures += rv != VANTOR_OK;
        }
    };
    auto raw_round = [&] {
        for (int i = 0; i < o.sync_calls; i++) {
            auto t0 = Clock::now();
            bool ok = raw_publish(raw, request);
            rawt.push_back(ns_since(t0));
            failures += !ok;
        }
    };
    // Warm both paths (connections, nng's caches) before keeping anything.
    lib_round();
    raw_round();
    lib.clear();
    rawt.clear();
    for (int r = 0; r < o.sync_rounds; r++) {
        if (r % 2 == 0) {
            lib_round();
            raw_round();
        } else {
            raw_round();
            lib_round();
        }
    }
    if (failures != 0)
        std::fprintf(stderr, "sync: %ld publishes failed\n", failures);

    double lib_med = median(lib), raw_med = median(rawt);
    double lib_p99 = quantile(lib, 0.99), raw_p99 = quantile(rawt, 0.99);
    std::string what = "sync Vantor_publish " + std::to_string(o.payload) +
                       " B, median latency";
    row(what, format(lib_med, "ns"), "raw REQ0 " + format(raw_med, "ns"),
        lib_med / raw_med, Goal::at_most, 1.03);
    what =
        "sync Vantor_publish " + std::to_string(o.payload) + " B, p99 latency";
    row(what, format(lib_p99, "ns"), "raw REQ0 " + format(raw_p99, "ns"),
        lib_p99 / raw_p99);
}

// Vantor_send against Vantor_publish for the same message without
// properties, on the same handle, in alternating rounds: what the message
// object and the outcome cost on the hot path.
void bench_send(const Options &o, Vantor *handle, const PublishArgs &args)
{
    VantorMessage *msg = Vantor_message_new(args.topic, args.payload.data(),
                                            args.payload.size());
    Vantor_message_set_qos(msg, args.qos, nullptr);
    Vantor_message_set_retain(msg, args.retain, nullptr);
    std::vector<double> sent, published;
    long failures = 0;
    auto send_round = [&] {
        for (int i = 0; i < o.sync_calls; i++) {
            auto t0 = Clock::now();
            VantorOutcome out;
            int rv = Vantor_send(handle, msg, &out);
            sent.push_back(ns_since(t0));
            failures += rv != VANTOR_OK;
        }
    };
    auto publish_round = [&] {
        for (int i = 0; i < o.sync_calls; i++) {
            auto t0 = Clock::now();
            int rv = Vantor_publish(handle, args.topic, args.payload.data(),
                                    args.payload.size(), args.qos, args.retain,
                                    nullptr);
            published.push_back(ns_since(t0));
            failures += rv != VANTOR_OK;
        }
    };
    send_round();
    publish_round();
    sent.clear();
    published.clear();
    for (int r = 0; r < o.sync_rounds; r++) {
        if (r % 2 == 0) {
            send_round();
            publish_round();
        } else {
            publish_round();
            send_round();
        }
    }
    Vantor_message_free(msg);
    if (failures != 0)
        std::fprintf(stderr, "send: %ld calls failed\n", failures);
    double send_med = median(sent), publish_med = median(published);
    row("sync Vantor_send " + std::to_string(o.payload) +
            " B without properties, median latency",
        format(send_med, "ns"), "Vantor_publish " + format(publish_med, "ns"),
        send_med / publish_med, Goal::at_most, 1.03);
}

// Messages per second with k in flight: the library; the raw client with a
// context and aio per request; the same raw client ending each job through
// one more completion of its aio as the library does, with a new aio per
// request and with aios reused; and the pooled raw client. Each round runs
// every side once, in an order that turns.
void bench_async(const Options &o, int k, Vantor *handle, nng_socket raw,
                 const PublishArgs &args, const std::vector<uint8_t> &request)
{
    enum { LIB, PER, HOP, REUSE, POOL, SIDES };
    RawPool pool(raw, k);
    long failures = 0;
    // Sized from a first, untimed run so that every run lasts about
    // async_seconds whatever the machine manages.
    long total = std::max<long>(o.async_min_total, 4L * k);
    auto run = [&](int side) {
        RunResult r{};
        switch (side) {
        case LIB:
            r = run_library(handle, args, k, total);
            break;
        case PER:
            r = run_raw_per_request(raw, request, k, total);
            break;
        case HOP:
            r = run_raw_per_request(raw, request, k, total,
                                    RawEnding::extra_hop);
            break;
        case REUSE:
            r = run_raw_per_request(raw, request, k, total,
                                    RawEnding::extra_hop_reused_aio);
            break;
        default:
            r = pool.run(request, total);
            break;
        }
        failures += r.failures;
        return double(total) / r.seconds;
    };
    double slowest = 0;
    for (int side = 0; side < SIDES; side++) {
        double rate = run(side);
        slowest = side == 0 ? rate : std::min(slowest, rate);
    }
    total = std::max(total, long(slowest * o.async_seconds));

    std::vector<double> rate[SIDES], ratio[SIDES];
    for (int r = 0; r < o.async_rounds; r++) {
        double got[SIDES];
        for (int i = 0; i < SIDES; i++) {
            int side = (i + r) % SIDES;
            got[side] = run(side);
        }
        for (int side = 0; side < SIDES; side++) {
            rate[side].push_back(got[side]);
            ratio[side].push_back(got[LIB] / got[side]);
        }
    }
    if (failures != 0)
        std::fprintf(stderr, "async K=%d: %ld publishes failed\n", k, failures);

    std::string what = "async Vantor_publish_async K=" + std::to_string(k);
    std::string lib = format(median(rate[LIB]), "msg/s");
    row(what + " vs raw, ctx+aio per request", lib,
        "raw " + format(median(rate[PER]), "msg/s"), median(ratio[PER]),
        Goal::at_least, 0.95);
    row(what + " vs raw per request + final self-completion", lib,
        "raw+hop " + format(median(rate[HOP]), "msg/s"), median(ratio[HOP]));
    row(what + " vs raw per request + final self-completion, aio reused", lib,
        "raw+hop+reuse " + format(median(rate[REUSE]), "msg/s"),
        median(ratio[REUSE]));
    row(what + " vs raw, pooled contexts", lib,
        "pool " + format(median(rate[POOL]), "msg/s"), median(ratio[POOL]));
}

// The library logs failures through GLib; a benchmark that fails says so
// in its own words, once, rather than once per publish.
void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, &o))
        return 2;
    if (!prepare_private_run())
        return 1;
    g_log_set_default_handler(quiet_log, nullptr);

    RepServer server(kServiceUrl);
    server.start_workers(o.server_workers);

    Vantor *handle = Vantor_new();
    char *error = nullptr;
    if (Vantor_init(handle, &error) != VANTOR_OK) {
        std::fprintf(stderr, "Vantor_init: %s\n", error ? error : "?");
        g_free(error);
        return 1;
    }
    nng_socket raw;
    int rv = raw_dial(&raw, kServiceUrl);
    if (rv != 0) {
        std::fprintf(stderr, "raw dial: %s\n", nng_strerror(rv));
        return 1;
    }

    PublishArgs args{"bench/vantor/topic",
                     std::vector<uint8_t>(o.payload, 0xa5), 1, false};
    auto request = publish_request(args.topic, args.payload.data(),
                                   args.payload.size(), args.qos, args.retain);

    if (o.sync) {
        bench_sync(o, handle, raw, args, request);
        bench_send(o, handle, args);
    }
    for (int k : o.ks)
        bench_async(o, k, handle, raw, args, request);

    nng_close(raw);
    Vantor_delete(handle);
    return 0;
}
