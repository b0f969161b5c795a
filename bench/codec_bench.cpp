// The codec against FlatBuffers used by hand: serialize_pubmsg and
// deserialize_pubmsg beside a bare FlatBufferBuilder making the same table
// with the same settings, and beside the floor, the heap copies that the
// codec's contract demands whatever builds or reads the bytes.
//
// These machines are noisy in bursts, so the sides are not run one after
// the other: each round runs a short batch of every side in turn, and the
// ratios are the medians over rounds of the ratio within a round.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <flatbuffers/flatbuffers.h>

#include "report.h"
#include "vantor.h"
#include "vantor_messages_generated.h"

using vantor::wire::PubMsg;
namespace vb = vantor::bench;

namespace
{

const char kTopic[] = "bench/vantor/topic";
constexpr int kQos = 1;
constexpr bool kRetain = false;
constexpr int kRounds = 4000;
constexpr double kBatchNs = 40e3;

// One message size's inputs, prepared before anything is timed.
struct Input {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> encoded; // what serialize_pubmsg makes of it
    // Where the reader finds the fields in `encoded`.
    const char *topic_at;
    const uint8_t *payload_at;
    size_t payload_len;
};

Input input_of(size_t size)
{
    Input in;
    in.payload.resize(size);
    uint32_t x = 0x9e3779b9u;
    for (auto &b : in.payload) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    void *buf = nullptr;
    size_t len = 0;
    serialize_pubmsg(kTopic, in.payload.data(), in.payload.size(), kQos,
                     kRetain, &buf, &len);
    in.encoded.assign(static_cast<uint8_t *>(buf),
                      static_cast<uint8_t *>(buf) + len);
    free(buf);
    auto msg = flatbuffers::GetRoot<PubMsg>(in.encoded.data());
    in.topic_at = msg->topic()->c_str();
    in.payload_at = msg->payload()->data();
    in.payload_len = msg->payload()->size();
    return in;
}

// What a careful hand-written caller of FlatBuffers would do for the same
// message: the same builder settings, the same order of construction.
void bare_build(flatbuffers::FlatBufferBuilder &fbb, const Input &in)
{
    fbb.ForceDefaults(false);
    fbb.DedupVtables(true);
    auto topic_off = fbb.CreateString(kTopic, std::strlen(kTopic));
    auto payload_off = fbb.CreateVector(in.payload.data(), in.payload.size());
    auto start = fbb.StartTable();
    fbb.AddOffset(PubMsg::VT_PAYLOAD, payload_off);
    fbb.AddOffset(PubMsg::VT_TOPIC, topic_off);
    fbb.AddElement<int16_t>(PubMsg::VT_QOS, kQos, 0);
    fbb.AddElement<uint8_t>(PubMsg::VT_RETAIN, kRetain ? 1 : 0, 0);
    fbb.Finish(flatbuffers::Offset<PubMsg>(fbb.EndTable(start)));
}

// Every side is a call away, like the codec in its shared library.
using Op = void (*)(const Input &);

__attribute__((noinline)) void serialize_codec(const Input &in)
{
    void *buf = nullptr;
    size_t len = 0;
    serialize_pubmsg(kTopic, in.payload.data(), in.payload.size(), kQos,
                     kRetain, &buf, &len);
    benchmark::DoNotOptimize(buf);
    free(buf);
}

// The builder alone: its bytes stay in its own block and die with it.
__attribute__((noinline)) void serialize_bare(const Input &in)
{
    flatbuffers::FlatBufferBuilder fbb(1024, nullptr, false, 8);
    bare_build(fbb, in);
    benchmark::DoNotOptimize(fbb.GetBufferPointer());
    benchmark::ClobberMemory();
}

// The builder, then the same hand-out as the codec's: an exact-size heap
// block holding the finished bytes.
__attribute__((noinline)) void serialize_bare_copy(const Input &in)
{
    flatbuffers::FlatBufferBuilder fbb(1024, nullptr, false, 8);
    bare_build(fbb, in);
    size_t len = fbb.GetSize();
    void *out = std::malloc(len);
    std::memcpy(out, fbb.GetBufferPointer(), len);
    benchmark::DoNotOptimize(out);
    free(out);
}

// The floor: nothing but that heap copy of the finished bytes.
__attribute__((noinline)) void serialize_floor(const Input &in)
{
    void *out = std::malloc(in.encoded.size());
    std::memcpy(out, in.encoded.data(), in.encoded.size());
    benchmark::DoNotOptimize(out);
    free(out);
}

__attribute__((noinline)) void read_codec(const Input &in)
{
    char *topic = nullptr;
    void *payload = nullptr;
    size_t len = 0;
    int qos = 0;
    bool retain = false;
    deserialize_pubmsg(in.encoded.data(), &topic, &payload, &len, &qos,
                       &retain);
    benchmark::DoNotOptimize(topic);
    benchmark::DoNotOptimize(payload);
    benchmark::DoNotOptimize(qos);
    benchmark::DoNotOptimize(retain);
    free(topic);
    free(payload);
}

// The generated accessors, handing out the same copies.
__attribute__((noinline)) void read_bare(const Input &in)
{
    auto msg = flatbuffers::GetRoot<PubMsg>(in.encoded.data());
    char *topic = strdup(msg->topic()->c_str());
    auto vec = msg->payload();
    void *payload = std::malloc(vec->size());
    std::memcpy(payload, vec->data(), vec->size());
    int qos = msg->qos();
    bool retain = msg->retain();
    benchmark::DoNotOptimize(topic);
    benchmark::DoNotOptimize(payload);
    benchmark::DoNotOptimize(qos);
    benchmark::DoNotOptimize(retain);
    free(topic);
    free(payload);
}

// The floor of a reader: the copies alone, from the same places in the same
// buffer (where the source lies matters to memcpy on some CPUs).
__attribute__((noinline)) void read_floor(const Input &in)
{
    char *topic = strdup(in.topic_at);
    void *payload = std::malloc(in.payload_len);
    std::memcpy(payload, in.payload_at, in.payload_len);
    benchmark::DoNotOptimize(topic);
    benchmark::DoNotOptimize(payload);
    free(topic);
    free(payload);
}

struct Side {
    const char *name;
    Op op;
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
        .count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? std::nan("") : v[v.size() / 2];
}

// One benchmark iteration is one round. sides[0] is the codec; each side's
// counter is its median time per operation, and "<side>/ratio" the median
// of the codec's time over that side's within a round.
void compare(benchmark::State &state, const std::vector<Side> &sides,
             const Input &in)
{
    size_t n = sides.size();
    std::vector<long> batch(n);
    for (size_t i = 0; i < n; i++) {
        long ops = 0;
        auto t0 = std::chrono::steady_clock::now();
        while (seconds_since(t0) < 5e-3) {
            sides[i].op(in);
            ops++;
        }
        double per_op = seconds_since(t0) * 1e9 / double(ops);
        batch[i] = std::max(1L, long(kBatchNs / per_op));
    }

    std::vector<std::vector<double>> per_op(n), ratio(n);
    std::vector<double> t(n);
    size_t round = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < n; k++) {
            // The order turns every round, so no side always follows the
            // same one.
            size_t i = (k + round) % n;
            auto t0 = std::chrono::steady_clock::now();
            for (long b = 0; b < batch[i]; b++)
                sides[i].op(in);
            t[i] = seconds_since(t0) * 1e9 / double(batch[i]);
        }
        for (size_t i = 0; i < n; i++) {
            per_op[i].push_back(t[i]);
            ratio[i].push_back(t[0] / t[i]);
        }
        round++;
    }
    for (size_t i = 0; i < n; i++) {
        state.counters[sides[i].name] = median(per_op[i]);
        state.counters[std::string(sides[i].name) + "/ratio"] =
            median(ratio[i]);
    }
}

const std::vector<size_t> kSizes = {64, 1024, 64 * 1024};

const std::vector<Side> kSerializeSides = {
    {"codec", serialize_codec},
    {"bare", serialize_bare},
    {"bare+copy", serialize_bare_copy},
    {"floor", serialize_floor},
};

const std::vector<Side> kReadSides = {
    {"codec", read_codec},
    {"bare", read_bare},
    {"floor", read_floor},
};

std::map<size_t, Input> inputs;

void register_all()
{
    for (auto size : kSizes)
        inputs.emplace(size, input_of(size));
    for (auto size : kSizes) {
        const Input *in = &inputs.at(size);
        benchmark::RegisterBenchmark(
            ("serialize/" + std::to_string(size)).c_str(),
            [in](benchmark::State &s) { compare(s, kSerializeSides, *in); })
            ->Iterations(kRounds);
        benchmark::RegisterBenchmark(
            ("read/" + std::to_string(size)).c_str(),
            [in](benchmark::State &s) { compare(s, kReadSides, *in); })
            ->Iterations(kRounds);
    }
}

// Keeps the counters of every benchmark, by name.
class CounterCollector : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            auto &c = counters[run.run_name.function_name];
            for (const auto &kv : run.counters)
                c[kv.first] = kv.second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double get(const std::string &bench, const std::string &counter) const
    {
        auto b = counters.find(bench);
        if (b == counters.end())
            return std::nan("");
        auto c = b->second.find(counter);
        return c == b->second.end() ? std::nan("") : c->second;
    }

    std::map<std::string, std::map<std::string, double>> counters;
};

std::string size_name(size_t size)
{
    return size >= 1024 ? std::to_string(size / 1024) + " KiB"
                        : std::to_string(size) + " B";
}

void print_table(const CounterCollector &c)
{
    for (auto size : kSizes) {
        std::string b = "serialize/" + std::to_string(size);
        std::string codec = vb::format(c.get(b, "codec"), "ns");
        std::string what = "codec serialize_pubmsg " + size_name(size);
        vb::row(what + " vs bare builder + same heap copy-out", codec,
                "bare+copy " + vb::format(c.get(b, "bare+copy"), "ns"),
                c.get(b, "bare+copy/ratio"), vb::Goal::at_most, 1.1);
        vb::row(what + " vs bare builder alone (no copy-out)", codec,
                "bare " + vb::format(c.get(b, "bare"), "ns"),
                c.get(b, "bare/ratio"), vb::Goal::at_most, 1.1);
        vb::row(what + " vs floor (malloc+memcpy of the bytes)", codec,
                "floor " + vb::format(c.get(b, "floor"), "ns"),
                c.get(b, "floor/ratio"));
    }
    for (auto size : kSizes) {
        std::string b = "read/" + std::to_string(size);
        std::string codec = vb::format(c.get(b, "codec"), "ns");
        std::string what = "codec deserialize_pubmsg " + size_name(size);
        vb::row(what + " vs bare accessors, same copies", codec,
                "bare " + vb::format(c.get(b, "bare"), "ns"),
                c.get(b, "bare/ratio"), vb::Goal::at_most, 1.1);
        vb::row(what + " vs floor (strdup+malloc+memcpy)", codec,
                "floor " + vb::format(c.get(b, "floor"), "ns"),
                c.get(b, "floor/ratio"));
    }
}

} // namespace

int main(int argc, char **argv)
{
    // glibc moves its mmap and trim thresholds as blocks come and go, so a
    // 64 KiB message would pay for fresh pages on one side or the other
    // depending on what ran before it. Fixed thresholds keep every side on
    // the steady-state heap that a long-running publisher sees.
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);

    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    CounterCollector collector;
    // The console report goes to stderr so that stdout holds only our rows.
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    print_table(collector);
    return 0;
}
