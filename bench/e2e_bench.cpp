// End to end: programs publishing through libvantor and vantord to a real
// mosquitto broker on 127.0.0.1, with a subscriber counting what the broker
// delivers, against
//   - the raw nng transport ceiling measured in the same run: a raw REQ0
//     client to a REP0 server process that acknowledges at once;
//   - one libmosquitto client publishing to the same broker directly;
//   - what bounds those comparisons from outside vantord: the same raw
//     client against vantord's own transport answering at once with
//     nothing behind it (instant_server), the broker's round trip for a
//     one-threaded client, and how busy the broker is;
// and what vantord itself costs meanwhile: its CPU time per publication,
// its threads, its resident memory, and whether it answers every request
// of a deep burst on one connection in time.
//
// It starts the broker, vantord and the servers and clients it needs as
// child processes (copies of itself for the latter). Run it through
// scripts/run-isolated.sh: vantord listens on the service endpoint
// (kServiceUrl, endpoint.h), which is under /run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "async_clients.h"
#include "endpoint.h"
#include "mqtt_direct.h"
#include "process.h"
#include "raw_client.h"
#include "rep_server.h"
#include "report.h"
#include "stats.h"
#include "vantor.h"

using namespace vantor::bench;

namespace
{

constexpr const char *kCeilingUrl = "ipc:///run/vantor-bench/ceiling.sock";
constexpr const char *kInstantUrl = "ipc:///run/vantor-bench/instant.sock";
constexpr const char *kTopic = "bench/e2e/x"; // for the ceiling, no broker
constexpr size_t kPayload = 64;
constexpr int kArrivalTimeoutMs = 60000;

// A reply later than this from the request's send would have made the
// library resend it (it resends after 1 s).
constexpr double kLateSeconds = 0.9;
// How long the burst client waits for a reply before it counts it lost:
// vantord answers every publication within its 2.5 s confirmation timeout.
constexpr int kReplyGiveUpMs = 5000;
// How long the library waits to hand a request to the connection; the
// burst client gives up on sending after as long, as a program would.
constexpr int kLibrarySendTimeoutMs = 3000;
// vantord's CPU budget per publication, in seconds.
constexpr double kCpuBudget = 50e-6;
// vantord's thread budget when idle.
constexpr long kThreadBudget = 3;

struct Options {
    int rounds = 3;        // of the asynchronous runs
    int sync_rounds = 6;   // of the synchronous ones
    long sync_n = 1000;    // calls per side and synchronous round
    long async_n = 20000;  // per asynchronous run of one program
    int async_k = 1024;    // one program, and the direct client's window
    int procs = 8;         // client processes at once
    int procs_k = 128;     // in flight in each, and the smaller window
    long procs_n = 40000;  // all processes together
    long memory_n = 10000; // the burst whose memory is measured
    std::vector<int> depths = {1, 16, 128, 1024, 4096, 16384};
    std::string vantord; // path to vantord
    std::string mosquitto = "/usr/sbin/mosquitto";
    std::string perf_dir; // where to write profiles, when set
    std::string work_dir; // logs and configuration
    // The parts to run (memory, depths, sync, async, async-raw,
    // async-procs, profile, stalled),
    // comma-separated; empty: all of them.
    std::string only;

    bool runs(const char *part) const
    {
        if (only.empty())
            return true;
        std::string list = "," + only + ",";
        return list.find("," + std::string(part) + ",") != std::string::npos;
    }
};

void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

double seconds_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

double ns_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// --- Copies of this program ------------------------------------------------

// --serve URL: a REP0 server that acknowledges every request at once,
// until its stdin closes.
int serve_main(const char *url)
{
    RepServer server(url);
    server.start_workers(8);
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}

// --client N K QOS PHASE: a program publishing through libvantor, N
// asynchronous publishes with K in flight once told "go" on stdin.
int client_main(long n, int k, int qos, int phase)
{
    g_log_set_default_handler(quiet_log, nullptr);
    Vantor *handle = Vantor_new();
    if (Vantor_init(handle, nullptr) != VANTOR_OK)
        return 1;
    std::string topic = phase_topic(phase);
    PublishArgs args{topic.c_str(), std::vector<uint8_t>(kPayload, 0x5a), qos,
                     false};
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    if (read(0, &c, 1) != 1)
        return 1;
    RunResult r = run_library(handle, args, k, n);
    std::printf("done %ld\n", r.failures);
    std::fflush(stdout);
    Vantor_delete(handle);
    return 0;
}

// --- The orchestra ----------------------------------------------------------

// value printed with fmt, or "n/a" when there is none.
std::string text(const char *fmt, double value)
{
    if (std::isnan(value))
        return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof(buf), fmt, value);
    return buf;
}

// vantord's CPU time over the publications it handled meanwhile, summed
// over every run of one kind.
struct CpuUse {
    double seconds = 0;
    long publications = 0;

    double per_publication() const
    {
        return publications > 0 && seconds >= 0 ? seconds / double(publications)
                                                : std::nan("");
    }
};

// The outcome of one burst on one connection.
struct Burst {
    long lost = 0;   // no reply within kReplyGiveUpMs, or never sent
    long unsent = 0; // of those, never handed to the connection
    long late = 0;   // a reply later than kLateSeconds after its send
    long refused = 0;
    double p50 = std::nan(""), max = std::nan(""); // seconds from send
    double drained = 0; // seconds from the first start to the last reply
};

class Bench
{
  public:
    explicit Bench(const Options &o) : o_(o) {}
    ~Bench();
    int run();

  private:
    bool start_broker();
    bool start_vantord();
    bool start_ceiling();
    bool start_instant();
    int next_phase();

    // Messages per second of a run of n messages on phase, of which
    // failures were refused (and are said so), from t0 until the later of
    // done (the last reply or confirmation) and the arrival of the last
    // message at the subscriber.
    double delivered_rate(int phase, long n, long failures,
                          Clock::time_point t0, Clock::time_point done);
    // vantord's CPU time since cpu0 goes to *cpu, for n publications;
    // nothing when cpu is null.
    void charge(CpuUse *cpu, double cpu0, long n) const;

    // The synchronous runs append each call's latency (ns) to *latency
    // and return the rate of the whole run.
    double ours_sync(int qos, long n, std::vector<double> *latency,
                     CpuUse *cpu);
    // The raw client against sock: the ceiling's or the instant server's.
    double raw_sync(nng_socket sock, long n, std::vector<double> *latency);
    // The one-threaded client's round trips; its own CPU time (this
    // thread's) goes to *cpu.
    double broker_trip(long n, std::vector<double> *latency, CpuUse *cpu);
    double ours_async(int qos, long n, int k, CpuUse *cpu);
    double ours_async_raw(long n, int k, CpuUse *cpu);
    double direct(DirectPublisher &client, int qos, long n, int in_flight);
    double processes(int qos, long n_total, CpuUse *cpu);
    double raw_async(nng_socket sock, long n, int k);

    // A burst of depth requests on sock, all started at once; RSS samples
    // of vantord while it runs go to *peak_rss when given.
    Burst burst(nng_socket sock, long depth, int qos, long *peak_rss);

    void idle();
    void memory_after_burst();
    void depths();
    void stalled_broker();
    void profile(const std::string &name, const std::function<void()> &work);

    const Options &o_;
    int port_ = -1;
    Child broker_, vantord_, ceiling_, instant_;
    Subscriber subscriber_;
    DirectPublisher direct_;       // window o_.async_k
    DirectPublisher direct_small_; // window o_.procs_k
    RoundTrip trip_;
    Vantor *handle_ = nullptr;
    nng_socket ceiling_sock_ = NNG_SOCKET_INITIALIZER;
    nng_socket instant_sock_ = NNG_SOCKET_INITIALIZER;
    std::vector<uint8_t> payload_ = std::vector<uint8_t>(kPayload, 0x5a);
    int phase_ = 0;
    long idle_rss_ = -1;
    long missing_ = 0; // messages that never arrived, over all phases
};

Bench::~Bench()
{
    if (handle_ != nullptr)
        Vantor_delete(handle_);
    if (ceiling_sock_.id != 0)
        nng_close(ceiling_sock_);
    if (instant_sock_.id != 0)
        nng_close(instant_sock_);
    trip_.disconnect();
    direct_.disconnect();
    direct_small_.disconnect();
    subscriber_.stop();
    stop(ceiling_, SIGTERM);
    stop(instant_, SIGTERM);
    stop(vantord_, SIGTERM);
    stop(broker_, SIGTERM);
}

bool Bench::start_broker()
{
    port_ = free_port();
    broker_ = vantor::bench::start_broker(o_.mosquitto, o_.work_dir, port_);
    return broker_.pid > 0;
}

bool Bench::start_vantord()
{
    vantord_ = vantor::bench::start_vantord(o_.vantord, o_.work_dir, port_);
    if (vantord_.pid < 0)
        return false;
    // Ready once a client can connect and the service reports its broker
    // connection.
    handle_ = connect_handle(10000, true);
    if (handle_ == nullptr)
        show_log(o_.work_dir + "/vantord.log");
    return handle_ != nullptr;
}

bool Bench::start_ceiling()
{
    ceiling_ = spawn({self_path(), "--serve", kCeilingUrl},
                     o_.work_dir + "/ceiling.log", true);
    std::string line;
    if (ceiling_.pid < 0 || !read_line(ceiling_, &line, 5000) ||
        line != "ready")
        return false;
    return raw_dial(&ceiling_sock_, kCeilingUrl) == 0;
}

// instant_server is built next to this program.
bool Bench::start_instant()
{
    std::string self = self_path();
    std::string path = self.substr(0, self.rfind('/') + 1) + "instant_server";
    instant_ = spawn({path, kInstantUrl}, o_.work_dir + "/instant.log", true);
    std::string line;
    if (instant_.pid < 0 || !read_line(instant_, &line, 5000) ||
        line != "ready") {
        show_log(o_.work_dir + "/instant.log");
        return false;
    }
    return raw_dial(&instant_sock_, kInstantUrl) == 0;
}

// Every run publishes on a topic of its own, so that late arrivals of one
// never count for the next.
int Bench::next_phase()
{
    if (phase_ >= Subscriber::kPhases) {
        std::fprintf(stderr, "e2e: more runs than the subscriber counts\n");
        std::abort();
    }
    return phase_++;
}

double Bench::delivered_rate(int phase, long n, long failures,
                             Clock::time_point t0, Clock::time_point done)
{
    if (failures != 0)
        std::fprintf(stderr, "phase %d: %ld publishes failed\n", phase,
                     failures);
    n -= failures;
    Clock::time_point last;
    if (!subscriber_.wait_for(phase, n, kArrivalTimeoutMs, &last)) {
        long got = subscriber_.count(phase);
        std::fprintf(stderr, "phase %d: %ld of %ld messages arrived\n", phase,
                     got, n);
        missing_ += n - got;
        n = got;
    }
    return double(n) / seconds_between(t0, std::max(done, last));
}

void Bench::charge(CpuUse *cpu, double cpu0, long n) const
{
    if (cpu == nullptr)
        return;
    cpu->seconds += cpu_seconds(vantord_.pid) - cpu0;
    cpu->publications += n;
}

double Bench::ours_sync(int qos, long n, std::vector<double> *latency,
                        CpuUse *cpu)
{
    int phase = next_phase();
    std::string topic = phase_topic(phase);
    long failures = 0;
    double cpu0 = cpu_seconds(vantord_.pid);
    auto t0 = Clock::now();
    for (long i = 0; i < n; i++) {
        auto t = Clock::now();
        failures +=
            Vantor_publish(handle_, topic.c_str(), payload_.data(),
                           payload_.size(), qos, false, nullptr) != VANTOR_OK;
        latency->push_back(ns_since(t));
    }
    auto done = Clock::now();
    charge(cpu, cpu0, n);
    return delivered_rate(phase, n, failures, t0, done);
}

double Bench::raw_sync(nng_socket sock, long n, std::vector<double> *latency)
{
    auto request =
        publish_request(kTopic, payload_.data(), payload_.size(), 1, false);
    auto t0 = Clock::now();
    for (long i = 0; i < n; i++) {
        auto t = Clock::now();
        raw_publish(sock, request);
        latency->push_back(ns_since(t));
    }
    return double(n) / seconds_between(t0, Clock::now());
}

double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The arrivals are not waited for: only the round trips count.
double Bench::broker_trip(long n, std::vector<double> *latency, CpuUse *cpu)
{
    double cpu0 = thread_cpu_seconds();
    auto t0 = Clock::now();
    if (!trip_.run(phase_topic(next_phase()), payload_, n, latency)) {
        std::fprintf(stderr, "e2e: the one-threaded client failed\n");
        return std::nan("");
    }
    auto done = Clock::now();
    cpu->seconds += thread_cpu_seconds() - cpu0;
    cpu->publications += n;
    return double(n) / seconds_between(t0, done);
}

double Bench::ours_async(int qos, long n, int k, CpuUse *cpu)
{
    int phase = next_phase();
    std::string topic = phase_topic(phase);
    PublishArgs args{topic.c_str(), payload_, qos, false};
    double cpu0 = cpu_seconds(vantord_.pid);
    auto t0 = Clock::now();
    RunResult r = run_library(handle_, args, k, n);
    charge(cpu, cpu0, n);
    auto done = t0 + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(r.seconds));
    return delivered_rate(phase, n, r.failures, t0, done);
}

// The ceiling's own raw clients, against vantord: the same program on
// both sides, so that the ratio is the service's alone.
double Bench::ours_async_raw(long n, int k, CpuUse *cpu)
{
    int phase = next_phase();
    std::string topic = phase_topic(phase);
    auto request = publish_request(topic.c_str(), payload_.data(),
                                   payload_.size(), 1, false);
    nng_socket sock;
    int rv = raw_dial(&sock, kServiceUrl);
    if (rv != 0) {
        std::fprintf(stderr, "raw client: %s\n", nng_strerror(rv));
        return std::nan("");
    }
    double cpu0 = cpu_seconds(vantord_.pid);
    auto t0 = Clock::now();
    RunResult r;
    {
        RawPool pool(sock, k);
        r = pool.run(request, n);
    }
    charge(cpu, cpu0, n);
    nng_close(sock);
    auto done = t0 + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(r.seconds));
    return delivered_rate(phase, n, r.failures, t0, done);
}

double Bench::direct(DirectPublisher &client, int qos, long n, int in_flight)
{
    int phase = next_phase();
    auto t0 = Clock::now();
    if (client.run(phase_topic(phase), payload_, qos, n, in_flight) < 0)
        return std::nan("");
    return delivered_rate(phase, n, 0, t0, Clock::now());
}

// o_.procs copies of this program, connected and waiting, then told to go
// at once; the rate counts from the go to the last arrival.
double Bench::processes(int qos, long n_total, CpuUse *cpu)
{
    int phase = next_phase();
    long each = n_total / o_.procs;
    std::vector<Child> clients;
    for (int i = 0; i < o_.procs; i++) {
        clients.push_back(spawn({self_path(), "--client", std::to_string(each),
                                 std::to_string(o_.procs_k),
                                 std::to_string(qos), std::to_string(phase)},
                                o_.work_dir + "/clients.log", true));
    }
    std::string line;
    for (auto &c : clients) {
        if (c.pid < 0 || !read_line(c, &line, 10000) || line != "ready") {
            std::fprintf(stderr, "a client process did not start\n");
            for (auto &d : clients)
                stop(d, SIGKILL);
            return std::nan("");
        }
    }
    double cpu0 = cpu_seconds(vantord_.pid);
    auto t0 = Clock::now();
    for (auto &c : clients) {
        if (write(c.to_child, "g", 1) != 1)
            std::fprintf(stderr, "cannot start a client process\n");
    }
    long failures = 0;
    for (auto &c : clients) {
        if (read_line(c, &line, kArrivalTimeoutMs) &&
            line.rfind("done ", 0) == 0)
            failures += std::atol(line.c_str() + 5);
    }
    auto done = Clock::now();
    charge(cpu, cpu0, each * o_.procs);
    for (auto &c : clients)
        wait_exit(c);
    return delivered_rate(phase, each * o_.procs, failures, t0, done);
}

// The better of the two raw clients, so that the ceiling is the most the
// transport gave in this round.
double Bench::raw_async(nng_socket sock, long n, int k)
{
    auto request =
        publish_request(kTopic, payload_.data(), payload_.size(), 1, false);
    RunResult per = run_raw_per_request(sock, request, k, n);
    RawPool pool(sock, k);
    RunResult pooled = pool.run(request, n);
    return double(n) / std::min(per.seconds, pooled.seconds);
}

Burst Bench::burst(nng_socket sock, long depth, int qos, long *peak_rss)
{
    int phase = next_phase();
    std::string topic = phase_topic(phase);
    auto request = publish_request(topic.c_str(), payload_.data(),
                                   payload_.size(), qos, false);
    RawRun run(sock, request, RawEnding::at_once, depth);
    run.time_replies();
    std::atomic<bool> running{true};
    std::thread sampler;
    if (peak_rss != nullptr) {
        sampler = std::thread([&] {
            while (running.load()) {
                *peak_rss = std::max(*peak_rss, resident_bytes(vantord_.pid));
                sleep_ms(10);
            }
        });
    }
    run.start(int(depth));
    RunResult r = run.wait();
    running = false;
    if (sampler.joinable())
        sampler.join();

    ReplyTimes t = run.reply_times();
    Burst b;
    b.lost = t.never_came + t.unsent;
    b.unsent = t.unsent;
    b.refused = t.refused;
    b.late = long(std::count_if(t.seconds.begin(), t.seconds.end(),
                                [](double s) { return s > kLateSeconds; }));
    b.p50 = quantile(t.seconds, 0.5);
    b.max = t.seconds.empty()
                ? std::nan("")
                : *std::max_element(t.seconds.begin(), t.seconds.end());
    b.drained = r.seconds;
    return b;
}

// A raw connection to vantord for bursts: it never resends, so that a
// reply that vantord drops stays missing instead of being fetched again,
// gives up sending after the library's send timeout and waits
// kReplyGiveUpMs for each reply.
bool dial_burst_client(nng_socket *sock)
{
    int rv = raw_dial(sock, kServiceUrl, -1, kReplyGiveUpMs);
    if (rv == 0)
        rv = nng_socket_set_ms(*sock, NNG_OPT_SENDTIMEO, kLibrarySendTimeoutMs);
    if (rv != 0) {
        std::fprintf(stderr, "burst client: %s\n", nng_strerror(rv));
        return false;
    }
    return true;
}

// Idle: after a few publishes, so that what vantord makes on first use
// exists, and with this program's handle connected.
void Bench::idle()
{
    int phase = next_phase();
    std::string topic = phase_topic(phase);
    for (int i = 0; i < 200; i++)
        Vantor_publish(handle_, topic.c_str(), payload_.data(), payload_.size(),
                       1, false, nullptr);
    sleep_ms(500);
    idle_rss_ = resident_bytes(vantord_.pid);
    long threads = thread_count(vantord_.pid);
    note_row("vantord RSS idle (after 200 publishes)",
             format(double(idle_rss_), "B"));
    row("vantord threads, idle (ratio to " + std::to_string(kThreadBudget) +
            ")",
        std::to_string(threads), "budget " + std::to_string(kThreadBudget),
        double(threads) / double(kThreadBudget), Goal::at_most, 1.0);
}

// vantord's resident memory once a burst of o_.memory_n publications on
// one connection, broker confirming, has been answered.
void Bench::memory_after_burst()
{
    nng_socket sock;
    if (!dial_burst_client(&sock))
        return;
    long peak = 0;
    Burst b = burst(sock, o_.memory_n, 1, &peak);
    nng_close(sock);
    sleep_ms(1000);
    long after = resident_bytes(vantord_.pid);
    std::string n = std::to_string(o_.memory_n);
    if (b.lost + b.refused != 0)
        std::fprintf(stderr,
                     "memory: of %s publications %ld got no reply and %ld "
                     "were refused\n",
                     n.c_str(), b.lost, b.refused);
    row("vantord RSS 1 s after a burst of " + n + " qos 1, all answered",
        format(double(after), "B"), "idle " + format(double(idle_rss_), "B"),
        double(after) / double(idle_rss_), Goal::at_most, 1.10);
    note_row("  vantord RSS peak during that burst", format(double(peak), "B"));
}

// Bursts of growing depth on one connection, each started at once, qos 1,
// broker confirming: every reply must come, and within kLateSeconds of its
// request's send. The client never resends, so a lost reply shows as lost.
void Bench::depths()
{
    nng_socket sock;
    if (!dial_burst_client(&sock))
        return;
    for (int depth : o_.depths) {
        Burst b = burst(sock, depth, 1, nullptr);
        std::string ours = std::to_string(b.lost) + " lost";
        if (b.unsent != 0)
            ours += " (" + std::to_string(b.unsent) + " not sent within " +
                    std::to_string(kLibrarySendTimeoutMs / 1000) + " s)";
        ours += ", " + std::to_string(b.late) + " late";
        if (b.refused != 0)
            ours += ", " + std::to_string(b.refused) + " refused";
        ours += "; from send p50 " + text("%.1f ms", b.p50 * 1e3) + ", max " +
                text("%.1f ms", b.max * 1e3) + "; all in " +
                text("%.2f s", b.drained);
        limit_row("replies lost or later than 0.9 s, burst of " +
                      std::to_string(depth) + " qos 1 on one connection",
                  ours, double(b.lost + b.late), 0, "0");
        sleep_ms(200);
    }
    nng_close(sock);
}

// vantord with o_.memory_n publications held by a broker that has stopped
// (SIGSTOP) for at most 2 s, then resumed: its memory while they wait, whether
// every request is answered, and its memory once what it remembers of
// answered requests (to answer a resend, for 5 s) has expired.
void Bench::stalled_broker()
{
    int phase = next_phase();
    std::string topic = phase_topic(phase);
    nng_socket sock;
    if (!dial_burst_client(&sock))
        return;
    auto request = publish_request(topic.c_str(), payload_.data(),
                                   payload_.size(), 1, false);
    kill(broker_.pid, SIGSTOP);
    RawRun run(sock, request, RawEnding::at_once, o_.memory_n);
    run.time_replies();
    auto t0 = Clock::now();
    run.start(int(o_.memory_n));
    // Watched until everything has been written and vantord has had a
    // moment to read it, and at most 2 s in all: vantord answers what the
    // broker has not confirmed after 2.5 s.
    long peak = 0;
    bool all_sent = false;
    Clock::time_point sent_at;
    while (seconds_between(t0, Clock::now()) < 2.0) {
        peak = std::max(peak, resident_bytes(vantord_.pid));
        if (!all_sent && run.sent() >= o_.memory_n) {
            all_sent = true;
            sent_at = Clock::now();
        }
        if (all_sent && seconds_between(sent_at, Clock::now()) >= 0.3)
            break;
        sleep_ms(10);
    }
    long held = resident_bytes(vantord_.pid);
    peak = std::max(peak, held);
    double stopped_for = seconds_between(t0, Clock::now());
    kill(broker_.pid, SIGCONT);
    auto resumed = Clock::now();
    run.wait();
    double drain = seconds_between(resumed, Clock::now());
    nng_close(sock);
    ReplyTimes t = run.reply_times();

    // vantord remembers answered requests for a few seconds, to answer a
    // resend, and forgets them as later traffic passes; let it.
    sleep_ms(5500);
    for (int i = 0; i < 500; i++)
        Vantor_publish(handle_, topic.c_str(), payload_.data(), payload_.size(),
                       1, false, nullptr);
    sleep_ms(500);
    long later = resident_bytes(vantord_.pid);

    if (!all_sent)
        std::fprintf(stderr, "stalled broker: %ld of %ld written in %.2f s\n",
                     run.sent(), o_.memory_n, stopped_for);
    std::string n = std::to_string(o_.memory_n);
    row("vantord RSS with " + n + " publications held by a stopped broker",
        format(double(held), "B"), "idle " + format(double(idle_rss_), "B"),
        double(held) / double(idle_rss_));
    note_row("  vantord RSS growth per publication held",
             text("%.0f B", double(held - idle_rss_) / double(o_.memory_n)));
    note_row("  vantord RSS peak while they waited", format(double(peak), "B"));
    note_row("  replies that never came (client does not resend)",
             std::to_string(t.never_came + t.unsent) + " of " + n);
    note_row("  replies refused (unconfirmed in time)",
             std::to_string(t.refused) + " of " + n);
    note_row("  from broker resumed to the last reply or give-up",
             text("%.2f s", drain));
    row("vantord RSS after its 5 s memory of answered requests expired",
        format(double(later), "B"), "idle " + format(double(idle_rss_), "B"),
        double(later) / double(idle_rss_), Goal::at_most, 1.10);
}

// Records every process of the path (this one, vantord, the broker) with
// perf while work runs, when asked to and perf is there.
void Bench::profile(const std::string &name, const std::function<void()> &work)
{
    if (o_.perf_dir.empty())
        return;
    std::string out = o_.perf_dir + "/" + name + ".data";
    std::string pids = std::to_string(getpid()) + "," +
                       std::to_string(vantord_.pid) + "," +
                       std::to_string(broker_.pid);
    Child perf = spawn({"perf", "record", "-q", "-e", "cpu-clock", "-g", "-o",
                        out, "-p", pids},
                       o_.work_dir + "/perf.log");
    if (perf.pid < 0)
        return;
    sleep_ms(500); // perf attaches
    work();
    stop(perf, SIGINT);
}

int Bench::run()
{
    if (!start_broker() || !subscriber_.start(port_) ||
        !direct_.connect(port_, o_.async_k) ||
        !direct_small_.connect(port_, o_.procs_k) || !trip_.connect(port_) ||
        !start_vantord() || !start_ceiling() || !start_instant()) {
        std::fprintf(stderr, "e2e: setup failed (logs in %s)\n",
                     o_.work_dir.c_str());
        return 1;
    }

    // What vantord holds is measured first, from its idle state.
    idle();
    if (o_.runs("memory"))
        memory_after_burst();
    if (o_.runs("depths"))
        depths();

    auto f = [](double v) { return format(v, "msg/s"); };
    auto us = [](double ns) { return format(ns, "ns"); };

    // Synchronous: every side once per round, in an order that turns.
    if (o_.runs("sync")) {
        enum { CEIL, OURS1, OURS0, DIRECT1, DIRECT0, INSTANT, TRIP, KINDS };
        std::vector<double> latency[KINDS], rate[KINDS];
        CpuUse cpu, trip_cpu;
        for (int r = 0; r < o_.sync_rounds; r++) {
            for (int i = 0; i < KINDS; i++) {
                int kind = (i + r) % KINDS;
                double got = 0;
                switch (kind) {
                case CEIL:
                    got = raw_sync(ceiling_sock_, o_.sync_n, &latency[CEIL]);
                    break;
                case INSTANT:
                    got = raw_sync(instant_sock_, o_.sync_n, &latency[INSTANT]);
                    break;
                case TRIP:
                    got = broker_trip(o_.sync_n, &latency[TRIP], &trip_cpu);
                    break;
                case OURS1:
                    got = ours_sync(1, o_.sync_n, &latency[OURS1], &cpu);
                    break;
                case OURS0:
                    got = ours_sync(0, o_.sync_n, &latency[OURS0], nullptr);
                    break;
                case DIRECT1:
                    got = direct(direct_, 1, o_.sync_n, 1);
                    break;
                case DIRECT0:
                    got = direct(direct_, 0, o_.sync_n, 1);
                    break;
                default:
                    break;
                }
                rate[kind].push_back(got);
            }
        }
        double ceil50 = median(latency[CEIL]);
        for (int qos : {1, 0}) {
            int kind = qos == 1 ? OURS1 : OURS0;
            double p50 = median(latency[kind]);
            std::string figure = "e2e sync qos " + std::to_string(qos) +
                                 " via vantord+broker vs raw nng ceiling, "
                                 "p50 latency as a rate (ceiling p50 / ours)";
            std::string ours = f(1e9 / p50) + " (p50 " + us(p50) + ")";
            std::string base =
                "raw REQ/REP " + f(1e9 / ceil50) + " (p50 " + us(ceil50) + ")";
            if (qos == 1)
                row(figure, ours, base, ceil50 / p50, Goal::at_least, 0.9);
            else
                row(figure, ours, base, ceil50 / p50);
        }
        row("e2e sync qos 1 p99 latency via vantord+broker vs raw nng ceiling",
            us(quantile(latency[OURS1], 0.99)),
            "raw REQ/REP " + us(quantile(latency[CEIL], 0.99)),
            quantile(latency[OURS1], 0.99) / quantile(latency[CEIL], 0.99));
        // What bounds that ratio from outside vantord: a relay answers a
        // qos 1 publication no sooner than its client's transport with
        // nothing behind it, plus the broker's own round trip.
        double instant50 = median(latency[INSTANT]);
        double trip50 = median(latency[TRIP]);
        row("  bound: the same raw client vs vantord's transport answering "
            "at once (no broker), p50 latency as a rate",
            f(1e9 / instant50) + " (p50 " + us(instant50) + ")",
            "raw REQ/REP " + f(1e9 / ceil50) + " (p50 " + us(ceil50) + ")",
            ceil50 / instant50);
        note_row("  bound: the broker's qos 1 round trip, one-threaded "
                 "libmosquitto client, p50",
                 us(trip50));
        row("  bound: the most a relay could reach for sync qos 1: ceiling "
            "p50 / (transport at once + broker round trip)",
            us(instant50 + trip50), "raw REQ/REP " + us(ceil50),
            ceil50 / (instant50 + trip50));
        row("vantord CPU per publication, sync qos 1 (ratio to 50 us)",
            us(cpu.per_publication() * 1e9), "budget 50 us",
            cpu.per_publication() / kCpuBudget, Goal::at_most, 1.0);
        // What one publication costs on this machine at the least: one
        // thread, one write, three reads and a poll, and the kernel's TCP
        // work that comes with them. vantord does that and its clients'
        // side as well.
        row("  reference: the one-threaded libmosquitto client's own CPU per "
            "qos 1 round trip (ratio to 50 us)",
            us(trip_cpu.per_publication() * 1e9), "budget 50 us",
            trip_cpu.per_publication() / kCpuBudget);
        for (int qos : {1, 0}) {
            int ours = qos == 1 ? OURS1 : OURS0;
            int dir = qos == 1 ? DIRECT1 : DIRECT0;
            row("e2e sync qos " + std::to_string(qos) +
                    " via vantord vs direct libmosquitto, waiting for each",
                f(median(rate[ours])), "mosquitto " + f(median(rate[dir])),
                median(rate[ours]) / median(rate[dir]));
        }
    }

    // Asynchronous: every side once per round, in an order that turns;
    // each ratio is the median of the within-round ratios.
    // "async-raw" runs only the raw clients of this part, "async-procs"
    // only the processes and the direct clients they are compared with.
    if (o_.runs("async") || o_.runs("async-raw") || o_.runs("async-procs")) {
        enum {
            CEIL,
            OURS1,
            OURS0,
            DIRECT1,
            DIRECT0,
            PROCS1,
            DIRECT_SMALL1,
            RAW1,
            INSTANT1,
            KINDS
        };
        std::vector<double> rate[KINDS];
        // The broker's CPU time over the run's wall time: near 1, the
        // broker's one thread is what limits the run.
        std::vector<double> broker_busy[KINDS];
        CpuUse cpu_one, cpu_procs, cpu_raw;
        int k = o_.async_k;
        for (int r = 0; r < o_.rounds; r++) {
            for (int i = 0; i < KINDS; i++) {
                int kind = (i + r) % KINDS;
                double got = std::nan("");
                bool raw = kind == CEIL || kind == RAW1 || kind == INSTANT1;
                bool procs =
                    kind == PROCS1 || kind == DIRECT1 || kind == DIRECT_SMALL1;
                if (!o_.runs("async") && !(raw && o_.runs("async-raw")) &&
                    !(procs && o_.runs("async-procs"))) {
                    rate[kind].push_back(got);
                    continue;
                }
                double broker0 = cpu_seconds(broker_.pid);
                auto t0 = Clock::now();
                switch (kind) {
                case CEIL:
                    got = raw_async(ceiling_sock_, o_.async_n, k);
                    break;
                case INSTANT1:
                    got = raw_async(instant_sock_, o_.async_n, k);
                    break;
                case OURS1:
                    got = ours_async(1, o_.async_n, k, &cpu_one);
                    break;
                case OURS0:
                    got = ours_async(0, o_.async_n, k, nullptr);
                    break;
                case DIRECT1:
                    got = direct(direct_, 1, o_.async_n, k);
                    break;
                case DIRECT0:
                    got = direct(direct_, 0, o_.async_n, k);
                    break;
                case PROCS1:
                    got = processes(1, o_.procs_n, &cpu_procs);
                    break;
                case RAW1:
                    got = ours_async_raw(o_.async_n, k, &cpu_raw);
                    break;
                default:
                    got = direct(direct_small_, 1, o_.procs_n, o_.procs_k);
                    break;
                }
                rate[kind].push_back(got);
                broker_busy[kind].push_back(
                    (cpu_seconds(broker_.pid) - broker0) /
                    seconds_between(t0, Clock::now()));
            }
        }
        auto m = [&](int kind) { return median(rate[kind]); };
        auto ratio = [&](int a, int b) {
            std::vector<double> r;
            for (size_t i = 0; i < rate[a].size(); i++)
                r.push_back(rate[a][i] / rate[b][i]);
            return median(r);
        };
        std::string ks = std::to_string(k);
        std::string pk = std::to_string(o_.procs_k);
        std::string procs = std::to_string(o_.procs) +
                            " processes async K=" + pk + " each, qos 1";
        row("e2e async K=" + ks +
                " qos 1 via vantord+broker vs raw nng ceiling at K=" + ks +
                ", the same raw client on both sides",
            f(m(RAW1)), "raw REQ/REP " + f(m(CEIL)), ratio(RAW1, CEIL),
            Goal::at_least, 1.3);
        row("  bound: the same raw client at K=" + ks +
                " vs vantord's transport answering at once (no broker)",
            f(m(INSTANT1)), "raw REQ/REP " + f(m(CEIL)), ratio(INSTANT1, CEIL));
        row("e2e async K=" + ks +
                " qos 1 via libvantor+vantord+broker vs raw nng ceiling at K=" +
                ks,
            f(m(OURS1)), "raw REQ/REP " + f(m(CEIL)), ratio(OURS1, CEIL));
        row("e2e " + procs + ", vs one direct libmosquitto client (window " +
                ks + ")",
            f(m(PROCS1)), "mosquitto " + f(m(DIRECT1)), ratio(PROCS1, DIRECT1),
            Goal::at_least, 1.3);
        row("e2e " + procs + ", vs one direct libmosquitto client (window " +
                pk + ")",
            f(m(PROCS1)), "mosquitto " + f(m(DIRECT_SMALL1)),
            ratio(PROCS1, DIRECT_SMALL1), Goal::at_least, 0.9);
        auto busy = [&](int kind) {
            return text("%.2f", median(broker_busy[kind])) + " of a CPU";
        };
        note_row("  bound: mosquitto's busy share while the " +
                     std::to_string(o_.procs) + " processes publish",
                 busy(PROCS1));
        note_row("  bound: mosquitto's busy share while the direct client "
                 "publishes, window " +
                     ks + " / " + pk,
                 busy(DIRECT1) + " / " + busy(DIRECT_SMALL1));
        row("vantord CPU per publication, async K=" + ks +
                " qos 1 (ratio to 50 us)",
            us(cpu_one.per_publication() * 1e9), "budget 50 us",
            cpu_one.per_publication() / kCpuBudget, Goal::at_most, 1.0);
        row("vantord CPU per publication, async K=" + ks +
                " qos 1, raw client (ratio to 50 us)",
            us(cpu_raw.per_publication() * 1e9), "budget 50 us",
            cpu_raw.per_publication() / kCpuBudget, Goal::at_most, 1.0);
        row("vantord CPU per publication, " + procs + " (ratio to 50 us)",
            us(cpu_procs.per_publication() * 1e9), "budget 50 us",
            cpu_procs.per_publication() / kCpuBudget, Goal::at_most, 1.0);
        row("e2e async K=" + ks +
                " qos 0 via vantord+broker vs raw nng ceiling at K=" + ks,
            f(m(OURS0)), "raw REQ/REP " + f(m(CEIL)), ratio(OURS0, CEIL));
        for (int qos : {1, 0}) {
            int ours = qos == 1 ? OURS1 : OURS0;
            int dir = qos == 1 ? DIRECT1 : DIRECT0;
            row("e2e async K=" + ks + " qos " + std::to_string(qos) +
                    " via vantord vs direct libmosquitto, window " + ks,
                f(m(ours)), "mosquitto " + f(m(dir)), ratio(ours, dir));
        }
    }

    std::vector<double> ignored;
    if (o_.runs("profile")) {
        profile("e2e-sync-qos1",
                [&] { ours_sync(1, o_.sync_n, &ignored, nullptr); });
        profile("e2e-async-qos1",
                [&] { ours_async(1, o_.async_n, o_.async_k, nullptr); });
    }

    // Last, since it stops the broker under vantord.
    if (o_.runs("stalled"))
        stalled_broker();

    if (missing_ != 0)
        std::fprintf(stderr, "e2e: %ld messages never arrived\n", missing_);
    return 0;
}

void usage(const char *prog)
{
    std::fprintf(
        stderr,
        "usage: %s [--quick] [--rounds N] [--vantord PATH] "
        "[--mosquitto PATH] [--perf-dir DIR] [--keep-logs]\n"
        "       [--only memory,depths,sync,async,async-raw,async-procs,\n"
        "               profile,stalled]\n",
        prog);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0)
        return serve_main(argv[2]);
    if (argc == 6 && std::strcmp(argv[1], "--client") == 0)
        return client_main(std::atol(argv[2]), std::atoi(argv[3]),
                           std::atoi(argv[4]), std::atoi(argv[5]));

    Options o;
    bool keep = false;
    std::string self = self_path();
    o.vantord = self.substr(0, self.rfind('/')) + "/../service/vantord";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--quick") {
            o.rounds = 1;
            o.sync_rounds = 1;
            o.sync_n = 300;
            o.async_n = 3000;
            o.procs_n = 8000;
            o.memory_n = 2000;
        } else if (a == "--rounds" && has_value) {
            o.rounds = std::max(1, std::min(4, std::atoi(argv[++i])));
            o.sync_rounds = 2 * o.rounds;
        } else if (a == "--vantord" && has_value) {
            o.vantord = argv[++i];
        } else if (a == "--mosquitto" && has_value) {
            o.mosquitto = argv[++i];
        } else if (a == "--perf-dir" && has_value) {
            o.perf_dir = argv[++i];
        } else if (a == "--only" && has_value) {
            o.only = argv[++i];
        } else if (a == "--keep-logs") {
            keep = true;
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if (!prepare_private_run() || mkdir("/run/vantor-bench", 0755) != 0)
        return 1;
    char work[] = "/tmp/vantor-e2e-XXXXXX";
    if (mkdtemp(work) == nullptr)
        return 1;
    o.work_dir = work;
    g_log_set_default_handler(quiet_log, nullptr);
    // A client process that dies must not take this one with it.
    signal(SIGPIPE, SIG_IGN);

    int status;
    {
        Bench bench(o);
        status = bench.run();
    }
    if (status == 0 && !keep) {
        std::string rm = "rm -rf '" + o.work_dir + "'";
        if (std::system(rm.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", o.work_dir.c_str());
    }
    return status;
}
