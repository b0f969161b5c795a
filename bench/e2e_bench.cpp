// End to end: programs publishing through libvantor and vantord to a real
// mosquitto broker on 127.0.0.1, with a subscriber counting what the broker
// delivers, against
//   - the raw nng transport ceiling measured in the same run: a raw REQ0
//     client to a REP0 server process that acknowledges at once;
//   - one libmosquitto client publishing to the same broker directly;
// and vantord's resident memory with 10 000 publications in flight.
//
// It starts the broker, vantord and the servers and clients it needs as
// child processes (copies of itself for the latter). Run it through
// scripts/run-isolated.sh: vantord listens on ipc:///run/vantord/.reqsock.
#include <algorithm>
#include <chrono>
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
constexpr const char *kTopic = "bench/e2e/x"; // for the ceiling, no broker
constexpr size_t kPayload = 64;
constexpr int kArrivalTimeoutMs = 60000;

struct Options {
    int rounds = 3;
    long sync_n = 2000;
    long async_n = 20000;
    int async_k = 1024;    // one program, and the direct client's window
    int procs = 8;         // client processes at once
    int procs_k = 128;     // in flight in each
    long procs_n = 40000;  // all processes together
    long memory_n = 10000; // in flight at vantord
    std::string vantord;   // path to vantord
    std::string mosquitto = "/usr/sbin/mosquitto";
    std::string perf_dir; // where to write profiles, when set
    std::string work_dir; // logs and configuration
};

void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

double seconds_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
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

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool port_open(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    bool ok =
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

template <typename Cond> bool eventually(Cond cond, int timeout_ms)
{
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (Clock::now() > until)
            return false;
        sleep_ms(5);
    }
    return true;
}

void show_log(const std::string &path)
{
    std::ifstream in(path);
    std::cerr << "--- " << path << "\n" << in.rdbuf() << "---\n";
}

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
    Vantor *connect_handle();

    // Delivered messages per second of one phase that publishes n
    // messages from t0 on: n over the time until the last arrived.
    double delivered_rate(int phase, long n, Clock::time_point t0);

    double ours_sync(int phase, int qos, long n);
    double ours_async(int phase, int qos, long n, int k);
    double direct(int phase, int qos, long n, int in_flight);
    double processes(int phase, int qos, long n_total);
    double ceiling_sync(long n);
    double ceiling_async(long n, int k);

    void memory();
    void profile(const std::string &name, const std::function<void()> &work);

    const Options &o_;
    int port_ = -1;
    Child broker_, vantord_, ceiling_;
    Subscriber subscriber_;
    DirectPublisher direct_;
    Vantor *handle_ = nullptr;
    nng_socket ceiling_sock_ = NNG_SOCKET_INITIALIZER;
    std::vector<uint8_t> payload_ = std::vector<uint8_t>(kPayload, 0x5a);
    long missing_ = 0; // messages that never arrived, over all phases
};

Bench::~Bench()
{
    if (handle_ != nullptr)
        Vantor_delete(handle_);
    if (ceiling_sock_.id != 0)
        nng_close(ceiling_sock_);
    direct_.disconnect();
    subscriber_.stop();
    stop(ceiling_, SIGTERM);
    stop(vantord_, SIGTERM);
    stop(broker_, SIGTERM);
}

bool Bench::start_broker()
{
    port_ = free_port();
    std::string conf = o_.work_dir + "/mosquitto.conf";
    std::ofstream out(conf);
    // No limits on the queues towards the subscriber, so that the broker
    // drops nothing while it catches up.
    out << "listener " << port_ << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence false\n"
        << "max_inflight_messages 0\n"
        << "max_queued_messages 0\n"
        << "set_tcp_nodelay true\n"
        << "log_dest stderr\n"
        << "log_type error\n"
        << "log_type warning\n";
    out.close();
    broker_ = spawn({o_.mosquitto, "-c", conf}, o_.work_dir + "/mosquitto.log");
    if (broker_.pid < 0 ||
        !eventually([&] { return port_open(port_); }, 5000)) {
        show_log(o_.work_dir + "/mosquitto.log");
        return false;
    }
    return true;
}

bool Bench::start_vantord()
{
    // Its own empty key file, so that nothing of the machine's applies.
    std::string conf = o_.work_dir + "/vantord.conf";
    std::ofstream(conf) << "[vantord]\n";
    vantord_ = spawn(
        {o_.vantord, "--broker-port", std::to_string(port_), "--config", conf},
        o_.work_dir + "/vantord.log");
    if (vantord_.pid < 0)
        return false;
    // Ready once a client can connect and the service reports its broker
    // connection.
    bool ok = eventually(
        [&] {
            if (handle_ == nullptr) {
                Vantor *h = Vantor_new();
                if (Vantor_init(h, nullptr) != VANTOR_OK) {
                    Vantor_delete(h);
                    return false;
                }
                handle_ = h;
            }
            VantorStatus status{};
            return Vantor_get_status(handle_, &status, nullptr) == VANTOR_OK &&
                   status.flag1 == 1;
        },
        10000);
    if (!ok)
        show_log(o_.work_dir + "/vantord.log");
    return ok;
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

double Bench::delivered_rate(int phase, long n, Clock::time_point t0)
{
    Clock::time_point last;
    if (!subscriber_.wait_for(phase, n, kArrivalTimeoutMs, &last)) {
        long got = subscriber_.count(phase);
        std::fprintf(stderr, "phase %d: %ld of %ld messages arrived\n", phase,
                     got, n);
        missing_ += n - got;
        n = got;
    }
    return double(n) / seconds_between(t0, last);
}

double Bench::ours_sync(int phase, int qos, long n)
{
    std::string topic = phase_topic(phase);
    long failures = 0;
    auto t0 = Clock::now();
    for (long i = 0; i < n; i++)
        failures +=
            Vantor_publish(handle_, topic.c_str(), payload_.data(),
                           payload_.size(), qos, false, nullptr) != VANTOR_OK;
    if (failures != 0)
        std::fprintf(stderr, "phase %d: %ld publishes failed\n", phase,
                     failures);
    return delivered_rate(phase, n - failures, t0);
}

double Bench::ours_async(int phase, int qos, long n, int k)
{
    std::string topic = phase_topic(phase);
    PublishArgs args{topic.c_str(), payload_, qos, false};
    auto t0 = Clock::now();
    RunResult r = run_library(handle_, args, k, n);
    if (r.failures != 0)
        std::fprintf(stderr, "phase %d: %ld publishes failed\n", phase,
                     r.failures);
    return delivered_rate(phase, n - r.failures, t0);
}

double Bench::direct(int phase, int qos, long n, int in_flight)
{
    auto t0 = Clock::now();
    if (direct_.run(phase_topic(phase), payload_, qos, n, in_flight) < 0)
        return std::nan("");
    return delivered_rate(phase, n, t0);
}

// o_.procs copies of this program, connected and waiting, then told to go
// at once; the rate counts from the go to the last arrival.
double Bench::processes(int phase, int qos, long n_total)
{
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
        wait_exit(c);
    }
    if (failures != 0)
        std::fprintf(stderr, "phase %d: %ld publishes failed\n", phase,
                     failures);
    return delivered_rate(phase, each * o_.procs - failures, t0);
}

double Bench::ceiling_sync(long n)
{
    auto request =
        publish_request(kTopic, payload_.data(), payload_.size(), 1, false);
    auto t0 = Clock::now();
    for (long i = 0; i < n; i++)
        raw_publish(ceiling_sock_, request);
    return double(n) / seconds_between(t0, Clock::now());
}

// The better of the two raw clients, so that the ceiling is the most the
// transport gave in this round.
double Bench::ceiling_async(long n, int k)
{
    auto request =
        publish_request(kTopic, payload_.data(), payload_.size(), 1, false);
    RunResult per = run_raw_per_request(ceiling_sock_, request, k, n);
    RawPool pool(ceiling_sock_, k);
    RunResult pooled = pool.run(request, n);
    return double(n) / std::min(per.seconds, pooled.seconds);
}

// vantord's resident memory while memory_n publications wait for the
// broker, which is stopped meanwhile, and after they have been answered.
void Bench::memory()
{
    int phase = Subscriber::kPhases - 1;
    std::string topic = phase_topic(phase);
    for (int i = 0; i < 200; i++)
        Vantor_publish(handle_, topic.c_str(), payload_.data(), payload_.size(),
                       1, false, nullptr);
    sleep_ms(500);
    long idle = resident_bytes(vantord_.pid);

    // A raw client, because it can tell when every request has been
    // written out. It never resends and gives up on a reply after 4 s, so
    // that a reply vantord did not deliver shows as a failure rather than
    // being fetched again by a resend.
    nng_socket sock;
    if (raw_dial(&sock, kServiceUrl, 600000, 4000) != 0)
        return;
    auto request = publish_request(topic.c_str(), payload_.data(),
                                   payload_.size(), 1, false);
    kill(broker_.pid, SIGSTOP);
    RawRun run(sock, request, RawEnding::at_once, o_.memory_n);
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
    long in_flight = resident_bytes(vantord_.pid);
    peak = std::max(peak, in_flight);
    double stopped_for = seconds_between(t0, Clock::now());
    kill(broker_.pid, SIGCONT);
    auto resumed = Clock::now();
    RunResult r = run.wait();
    double drain = seconds_between(resumed, Clock::now());
    nng_close(sock);
    sleep_ms(1000);
    long drained = resident_bytes(vantord_.pid);

    // vantord remembers answered requests for a few seconds, to answer a
    // resend, and forgets them as later traffic passes; let it.
    sleep_ms(5500);
    for (int i = 0; i < 500; i++)
        Vantor_publish(handle_, topic.c_str(), payload_.data(), payload_.size(),
                       1, false, nullptr);
    sleep_ms(500);
    long later = resident_bytes(vantord_.pid);

    if (!all_sent)
        std::fprintf(stderr,
                     "memory: %ld of %ld written in %.2f s, %ld not "
                     "acknowledged\n",
                     run.sent(), o_.memory_n, stopped_for, r.failures);
    std::string n = std::to_string(o_.memory_n);
    note_row("vantord RSS idle (after 200 publishes)",
             format(double(idle), "B"));
    row("vantord RSS with " + n + " publications in flight",
        format(double(in_flight), "B"), "idle " + format(double(idle), "B"),
        double(in_flight) / double(idle));
    char per[64];
    std::snprintf(per, sizeof(per), "%.0f B",
                  double(in_flight - idle) / double(o_.memory_n));
    note_row("  vantord RSS growth per publication in flight", per);
    note_row("  vantord RSS peak while they waited", format(double(peak), "B"));
    char lost[64];
    std::snprintf(lost, sizeof(lost), "%ld of %s", r.failures, n.c_str());
    note_row("  publications never acknowledged (client does not resend)",
             lost);
    char drain_text[64];
    std::snprintf(drain_text, sizeof(drain_text), "%.2f s", drain);
    note_row("  from broker resumed to the last answer or give-up", drain_text);
    row("vantord RSS 1 s after the " + n + " drained",
        format(double(drained), "B"), "idle " + format(double(idle), "B"),
        double(drained) / double(idle), Goal::at_most, 1.10);
    row("vantord RSS after its 5 s resend memory expired",
        format(double(later), "B"), "idle " + format(double(idle), "B"),
        double(later) / double(idle), Goal::at_most, 1.10);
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
        !direct_.connect(port_, o_.async_k) || !start_vantord() ||
        !start_ceiling()) {
        std::fprintf(stderr, "e2e: setup failed (logs in %s)\n",
                     o_.work_dir.c_str());
        return 1;
    }

    memory();

    // Every figure gets one run per round and its medians over the
    // rounds; the phases of a round run back to back.
    enum Kind {
        CEIL_SYNC,
        OURS_SYNC0,
        OURS_SYNC1,
        DIRECT_SYNC0,
        DIRECT_SYNC1,
        CEIL_ASYNC,
        OURS_ASYNC0,
        OURS_ASYNC1,
        DIRECT_ASYNC0,
        DIRECT_ASYNC1,
        PROCS1,
        KINDS
    };
    std::vector<double> rate[KINDS];
    int k = o_.async_k;
    for (int r = 0; r < o_.rounds; r++) {
        int base = 1 + r * KINDS;
        rate[CEIL_SYNC].push_back(ceiling_sync(o_.sync_n));
        rate[OURS_SYNC0].push_back(ours_sync(base + OURS_SYNC0, 0, o_.sync_n));
        rate[OURS_SYNC1].push_back(ours_sync(base + OURS_SYNC1, 1, o_.sync_n));
        rate[DIRECT_SYNC0].push_back(
            direct(base + DIRECT_SYNC0, 0, o_.sync_n, 1));
        rate[DIRECT_SYNC1].push_back(
            direct(base + DIRECT_SYNC1, 1, o_.sync_n, 1));
        rate[CEIL_ASYNC].push_back(ceiling_async(o_.async_n, k));
        rate[OURS_ASYNC0].push_back(
            ours_async(base + OURS_ASYNC0, 0, o_.async_n, k));
        rate[OURS_ASYNC1].push_back(
            ours_async(base + OURS_ASYNC1, 1, o_.async_n, k));
        rate[DIRECT_ASYNC0].push_back(
            direct(base + DIRECT_ASYNC0, 0, o_.async_n, k));
        rate[DIRECT_ASYNC1].push_back(
            direct(base + DIRECT_ASYNC1, 1, o_.async_n, k));
        rate[PROCS1].push_back(processes(base + PROCS1, 1, o_.procs_n));
    }

    auto m = [&](Kind kind) { return median(rate[kind]); };
    auto f = [](double v) { return format(v, "msg/s"); };
    std::string ks = std::to_string(k);
    for (int qos : {0, 1}) {
        std::string q = " qos " + std::to_string(qos);
        Kind sync = qos == 0 ? OURS_SYNC0 : OURS_SYNC1;
        Kind async = qos == 0 ? OURS_ASYNC0 : OURS_ASYNC1;
        row("e2e sync" + q + " via vantord+broker vs raw nng ceiling",
            f(m(sync)), "raw REQ/REP " + f(m(CEIL_SYNC)),
            m(sync) / m(CEIL_SYNC), Goal::at_least, 0.9);
        row("e2e async K=" + ks + q + " via vantord+broker vs raw nng ceiling",
            f(m(async)), "raw REQ/REP " + f(m(CEIL_ASYNC)),
            m(async) / m(CEIL_ASYNC), Goal::at_least, 0.9);
    }
    row("e2e " + std::to_string(o_.procs) +
            " processes async K=" + std::to_string(o_.procs_k) +
            " each, qos 1, vs one direct libmosquitto client (window " + ks +
            ")",
        f(m(PROCS1)), "mosquitto " + f(m(DIRECT_ASYNC1)),
        m(PROCS1) / m(DIRECT_ASYNC1), Goal::at_least, 1.0);
    for (int qos : {0, 1}) {
        std::string q = " qos " + std::to_string(qos);
        Kind sync = qos == 0 ? OURS_SYNC0 : OURS_SYNC1;
        Kind async = qos == 0 ? OURS_ASYNC0 : OURS_ASYNC1;
        Kind dsync = qos == 0 ? DIRECT_SYNC0 : DIRECT_SYNC1;
        Kind dasync = qos == 0 ? DIRECT_ASYNC0 : DIRECT_ASYNC1;
        row("e2e sync" + q +
                " via vantord vs direct libmosquitto, waiting "
                "for each",
            f(m(sync)), "mosquitto " + f(m(dsync)), m(sync) / m(dsync));
        row("e2e async K=" + ks + q +
                " via vantord vs direct libmosquitto, window " + ks,
            f(m(async)), "mosquitto " + f(m(dasync)), m(async) / m(dasync));
    }
    if (missing_ != 0)
        std::fprintf(stderr, "e2e: %ld messages never arrived\n", missing_);

    int phase = Subscriber::kPhases - 2;
    profile("e2e-sync-qos1", [&] { ours_sync(phase, 1, o_.sync_n); });
    profile("e2e-async-qos1", [&] { ours_async(phase - 1, 1, o_.async_n, k); });
    return 0;
}

void usage(const char *prog)
{
    std::fprintf(stderr,
                 "usage: %s [--quick] [--rounds N] [--vantord PATH] "
                 "[--mosquitto PATH] [--perf-dir DIR] [--keep-logs]\n",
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
            o.sync_n = 300;
            o.async_n = 3000;
            o.procs_n = 8000;
            o.memory_n = 2000;
        } else if (a == "--rounds" && has_value) {
            o.rounds = std::max(1, std::min(4, std::atoi(argv[++i])));
        } else if (a == "--vantord" && has_value) {
            o.vantord = argv[++i];
        } else if (a == "--mosquitto" && has_value) {
            o.mosquitto = argv[++i];
        } else if (a == "--perf-dir" && has_value) {
            o.perf_dir = argv[++i];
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
