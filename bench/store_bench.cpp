// vantord's store, end to end: one program at 128 in flight publishing
// qos 1 messages of 256 bytes through libvantor
//   - while the broker is away, so that vantord stores every one (the
//     rate of storing, against a budget);
//   - then the broker back, vantord draining its store to a subscriber,
//     against the same program publishing with the broker there all along;
//   - and, with the broker there and the window roomy, vantord with a
//     store against vantord without one, the same raw client on each in
//     turn, at qos 1 and at qos 2 (which always goes through the store).
// Run through scripts/run-isolated.sh: vantord serves the library's fixed
// endpoint in a private /run.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <unistd.h>

#include "async_clients.h"
#include "endpoint.h"
#include "json_reader.h"
#include "mqtt_direct.h"
#include "process.h"
#include "raw_client.h"
#include "report.h"
#include "stats.h"
#include "vantor.h"

using namespace vantor::bench;

namespace
{

constexpr int kInFlight = 128;
constexpr size_t kPayload = 256;
constexpr double kStoreBudget = 5000; // publications stored a second

struct Options {
    long n = 20000; // per storing, draining and connected run
    int rounds = 2;
    // The store-cost comparison: short runs, alternating between the two
    // vantords, so that the machine's noise falls on both alike.
    long cost_n = 2500;
    int cost_rounds = 16;
    std::string vantord;
    std::string mosquitto = "/usr/sbin/mosquitto";
    std::string work_dir;
};

void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

double seconds_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

class Bench
{
  public:
    explicit Bench(const Options &o) : o_(o) {}
    ~Bench();
    int run();

  private:
    bool start_broker();
    Child start_vantord(const std::string &name,
                        const std::vector<std::string> &extra);
    // A member of vantord's stats as a number, or -1.
    long stat(const char *path);
    bool broker_connected();
    double store_away(int phase);
    double drain(int phase);
    double connected(int phase);
    void store_cost(int qos);

    const Options &o_;
    int port_ = -1;
    Child broker_, vantord_, plain_;
    // The vantord without a store, beside the one at kServiceUrl.
    const std::string plain_url_ = beside_service("plain.sock");
    Subscriber subscriber_;
    Vantor *handle_ = nullptr;
    std::vector<uint8_t> payload_ = std::vector<uint8_t>(kPayload, 0x5a);
};

Bench::~Bench()
{
    if (handle_ != nullptr)
        Vantor_delete(handle_);
    subscriber_.stop();
    stop(plain_, SIGTERM);
    stop(vantord_, SIGTERM);
    stop(broker_, SIGTERM);
}

// The broker on port_, chosen the first time and the same ever after.
bool Bench::start_broker()
{
    broker_ = vantor::bench::start_broker(o_.mosquitto, o_.work_dir, port_);
    return broker_.pid > 0;
}

Child Bench::start_vantord(const std::string &name,
                           const std::vector<std::string> &extra)
{
    return vantor::bench::start_vantord(o_.vantord, o_.work_dir, port_, name,
                                        extra);
}

long Bench::stat(const char *path)
{
    char *text = nullptr;
    if (Vantor_get_stats(handle_, &text, nullptr) != VANTOR_OK)
        return -1;
    JsonValue v;
    size_t where = 0;
    uint64_t n = 0;
    bool ok = json_read(text, &v, &where);
    g_free(text);
    const JsonValue *m = ok ? v.find(path) : nullptr;
    if (m == nullptr)
        return -1;
    if (m->kind == JsonValue::Kind::boolean)
        return m->boolean ? 1 : 0;
    return m->as_u64(&n) ? static_cast<long>(n) : -1;
}

bool Bench::broker_connected()
{
    VantorStatus s{};
    return Vantor_get_status(handle_, &s, nullptr) == VANTOR_OK && s.flag1 == 1;
}

// n publications with the broker away: each is stored. The rate of the
// whole run, or 0 when any was not acknowledged as stored.
double Bench::store_away(int phase)
{
    long before = stat("publications.stored");
    std::string topic = phase_topic(phase);
    PublishArgs args{topic.c_str(), payload_, 1, false};
    RunResult r = run_library(handle_, args, kInFlight, o_.n);
    long stored = stat("publications.stored") - before;
    if (r.failures != 0 || stored != o_.n) {
        std::fprintf(stderr, "storing: %ld failed, %ld of %ld stored\n",
                     r.failures, stored, o_.n);
        return 0;
    }
    return double(o_.n) / r.seconds;
}

// The broker back, with the subscriber on it before vantord may deliver:
// from vantord's connection to the last stored message at the subscriber.
double Bench::drain(int phase)
{
    kill(vantord_.pid, SIGSTOP);
    bool up = start_broker() && subscriber_.start(port_);
    kill(vantord_.pid, SIGCONT);
    if (!up)
        return 0;
    Clock::time_point t0{};
    if (!eventually([&] { return broker_connected(); }, 40000))
        return 0;
    t0 = Clock::now();
    Clock::time_point last{};
    if (!subscriber_.wait_for(phase, o_.n, 60000, &last)) {
        std::fprintf(stderr, "drain: %ld of %ld arrived\n",
                     subscriber_.count(phase), o_.n);
        return 0;
    }
    return double(o_.n) / seconds_between(t0, last);
}

// The same program with the broker there: from the first publish to the
// last message at the subscriber.
double Bench::connected(int phase)
{
    std::string topic = phase_topic(phase);
    PublishArgs args{topic.c_str(), payload_, 1, false};
    Clock::time_point t0 = Clock::now();
    RunResult r = run_library(handle_, args, kInFlight, o_.n);
    Clock::time_point last{};
    if (r.failures != 0 || !subscriber_.wait_for(phase, o_.n, 60000, &last))
        return 0;
    return double(o_.n) / seconds_between(t0, last);
}

// The store's cost while connected: a vantord with a store and one
// without, both connected, the same raw client on each in turn. At qos 1
// the store is not needed (its cost must stay small); every qos 2
// publication goes through it, and its cost is shown.
void Bench::store_cost(int qos)
{
    if (plain_.pid <= 0)
        plain_ = start_vantord("vantord-plain", {"--listen", plain_url_});
    nng_socket with{}, without{};
    bool ok =
        raw_dial(&with, kServiceUrl) == 0 &&
        eventually([&] { return raw_dial(&without, plain_url_.c_str()) == 0; },
                   10000);
    std::vector<uint8_t> request = publish_request(
        "bench/store/cost", payload_.data(), payload_.size(), qos, false);
    // Both connected to the broker: a publication each must be confirmed.
    ok = ok && eventually([&] { return raw_publish(without, request); }, 10000);
    long stored_before = stat("publications.stored");
    double secs[2] = {0, 0}; // without, with
    for (int i = 0; ok && i < o_.cost_rounds; i++) {
        for (int side = 0; side < 2; side++) {
            bool store = (i + side) % 2 == 0;
            RunResult r = run_raw_per_request(store ? with : without, request,
                                              kInFlight, o_.cost_n);
            if (r.failures != 0) {
                std::fprintf(stderr, "store cost: %ld failures\n", r.failures);
                ok = false;
                break;
            }
            secs[store ? 1 : 0] += r.seconds;
        }
    }
    if (with.id != 0)
        nng_close(with);
    if (without.id != 0)
        nng_close(without);
    long stored = stat("publications.stored") - stored_before;
    if (!ok || stored_before < 0) {
        note_row(qos == 1 ? "store cost while connected"
                          : "store cost while connected, qos 2",
                 "failed");
        return;
    }
    double total = double(o_.cost_n) * o_.cost_rounds;
    double m_on = total / secs[1], m_off = total / secs[0];
    row("e2e raw client K=128 qos " + std::to_string(qos) +
            " 256 B, connected: vantord with a store vs "
            "without (" +
            std::to_string(o_.cost_rounds) + " alternating runs of " +
            std::to_string(o_.cost_n) + " each)",
        format(m_on, "msg/s"), "no store " + format(m_off, "msg/s"),
        m_on / m_off, qos == 1 ? Goal::at_least : Goal::none,
        qos == 1 ? 0.97 : 0);
    note_row("  of those, stored rather than sent at once",
             std::to_string(stored) + " publications");
}

int Bench::run()
{
    if (!prepare_private_run())
        return 1;
    g_log_set_default_handler(quiet_log, nullptr);
    port_ = free_port();
    std::string store = o_.work_dir + "/outbox.db";
    // The broker is not there yet: everything goes to the store.
    vantord_ = start_vantord("vantord", {"--store-file", store});
    if (vantord_.pid < 0 ||
        (handle_ = connect_handle(10000, false)) == nullptr) {
        show_log(o_.work_dir + "/vantord.log");
        return 1;
    }

    std::vector<double> stores, drains, conns;
    int phase = 1;
    for (int round = 0; round < o_.rounds; round++) {
        if (round > 0) {
            // Away again.
            subscriber_.stop();
            stop(broker_, SIGTERM);
            if (!eventually([&] { return !broker_connected(); }, 10000))
                return 1;
        }
        double s = store_away(phase);
        double d = s > 0 ? drain(phase) : 0;
        phase++;
        double c = d > 0 ? connected(phase) : 0;
        phase++;
        if (s <= 0 || d <= 0 || c <= 0) {
            show_log(o_.work_dir + "/vantord.log");
            return 1;
        }
        stores.push_back(s);
        drains.push_back(d);
        conns.push_back(c);
        std::fprintf(stderr,
                     "round %d: stored %.0f/s, drained %.0f/s, "
                     "connected %.0f/s\n",
                     round, s, d, c);
    }
    std::string n = std::to_string(o_.n);
    double s = median(stores);
    row("store: broker away, one program at 128 in flight, qos 1 256 B, " + n +
            " stored (ratio to the budget)",
        format(s, "msg/s"), "budget " + format(kStoreBudget, "msg/s"),
        s / kStoreBudget, Goal::at_least, 1.0);
    double d = median(drains), c = median(conns);
    row("store: drain of " + n +
            " after the broker is back, vs the same "
            "program publishing with it there (to the subscriber)",
        format(d, "msg/s"), "connected " + format(c, "msg/s"), d / c,
        Goal::at_least, 0.8);
    long size = stat("store.bytes");
    note_row("  store left after the drains", std::to_string(size) + " bytes");

    store_cost(1);
    store_cost(2);
    return 0;
}

void usage(const char *argv0)
{
    std::fprintf(stderr,
                 "usage: %s --vantord PATH [--mosquitto PATH] [--quick]\n",
                 argv0);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick") {
            o.n = 2000;
            o.cost_n = 1000;
            o.rounds = 1;
            o.cost_rounds = 4;
        } else if (a == "--vantord" && i + 1 < argc) {
            o.vantord = argv[++i];
        } else if (a == "--mosquitto" && i + 1 < argc) {
            o.mosquitto = argv[++i];
        } else {
            usage(argv[0]);
        }
    }
    if (o.vantord.empty())
        usage(argv[0]);
    char tmpl[] = "/tmp/vantor-store-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    o.work_dir = tmpl;
    int status;
    {
        Bench bench(o);
        status = bench.run();
    }
    std::string rm = "rm -rf '" + o.work_dir + "'";
    if (std::system(rm.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", o.work_dir.c_str());
    return status;
}
