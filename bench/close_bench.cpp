// What closing a handle costs its host: Vantor_delete with 300
// asynchronous publishes in flight, round after round of init, 300
// publishes and delete, against
//   - vantord with a real mosquitto on 127.0.0.1, which answers them while
//     the delete runs;
//   - a stand-in service that never answers (a REP0 socket that reads and
//     drops every request), so that every delete finds all 300 in flight;
// and a delete from a completion callback on the handle's own socket. Per
// delete: the time it keeps the caller, as a ratio to its 2 s bound; for
// the host process: its threads and descriptors before the first round and
// after the last.
//
// It starts the broker, vantord and the stand-in as child processes. Run it
// through scripts/run-isolated.sh: vantord listens on the service endpoint
// (kServiceUrl, endpoint.h), which is under /run.
//
//   close_bench --vantord PATH [--mosquitto PATH] [--rounds N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>

#include "endpoint.h"
#include "process.h"
#include "report.h"
#include "vantor.h"

using namespace vantor::bench;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr int kInFlight = 300;
constexpr double kBoundMs = 2000;

int entries(const char *dir)
{
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

struct Host {
    int threads = entries("/proc/self/task");
    int fds = entries("/proc/self/fd");
};

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start)
        .count();
}

// A service that takes every request and never answers.
int never_answer_main()
{
    if (!prepare_private_run())
        return 2;
    nng_socket sock;
    if (nng_rep0_open_raw(&sock) != 0 ||
        nng_listen(sock, kServiceUrl, nullptr, 0) != 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        nng_msg *msg = nullptr;
        if (nng_recvmsg(sock, &msg, 0) == 0)
            nng_msg_free(msg);
    }
}

std::atomic<int> outcomes{0};

void count_outcome(int, void *)
{
    outcomes++;
}

struct Rounds {
    std::vector<double> delete_ms;
    std::vector<int> answered; // before the delete began
    Host before, after;
};

// rounds x (init, kInFlight publishes, delete) on the service listening now.
Rounds delete_rounds(int rounds)
{
    // nng starts its threads on first use: the host is counted after that.
    Vantor *warm = Vantor_new();
    Vantor_init(warm, nullptr);
    Vantor_delete(warm);
    Rounds r;
    r.before = Host();
    for (int i = 0; i < rounds; i++) {
        Vantor *h = Vantor_new();
        if (Vantor_init(h, nullptr) != VANTOR_OK) {
            std::fprintf(stderr, "close_bench: no service\n");
            std::exit(1);
        }
        outcomes = 0;
        for (int j = 0; j < kInFlight; j++)
            Vantor_publish_async(h, "bench/close", "x", 1, 1, false,
                                 count_outcome, nullptr, nullptr);
        r.answered.push_back(outcomes.load());
        auto start = Clock::now();
        Vantor_delete(h);
        r.delete_ms.push_back(ms_since(start));
    }
    // A close left to a thread of its own may still be finishing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.after = Host();
    return r;
}

struct FromCallback {
    Vantor *handle = nullptr;
    std::atomic<bool> once{false};
    std::atomic<double> took{-1};
};

void delete_own_handle(int, void *arg)
{
    auto *f = static_cast<FromCallback *>(arg);
    if (f->once.exchange(true))
        return;
    auto start = Clock::now();
    Vantor_delete(f->handle);
    f->took = ms_since(start);
}

std::vector<double> callback_rounds(int rounds)
{
    std::vector<double> took;
    for (int i = 0; i < rounds; i++) {
        auto *f = new FromCallback; // callbacks may outlive the round
        f->handle = Vantor_new();
        if (Vantor_init(f->handle, nullptr) != VANTOR_OK)
            std::exit(1);
        for (int j = 0; j < kInFlight; j++)
            Vantor_publish_async(f->handle, "bench/close", "x", 1, 1, false,
                                 delete_own_handle, f, nullptr);
        if (!eventually([&] { return f->took.load() >= 0; }, 10000)) {
            std::fprintf(stderr, "close_bench: delete from a callback hung\n");
            std::exit(1);
        }
        took.push_back(f->took.load());
    }
    return took;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report_rounds(const std::string &against, const Rounds &r)
{
    double med = median(r.delete_ms);
    double max = *std::max_element(r.delete_ms.begin(), r.delete_ms.end());
    int answered = 0;
    for (int a : r.answered)
        answered += a;
    row("Vantor_delete, " + std::to_string(kInFlight) + " in flight, " +
            against + " (median of " + std::to_string(r.delete_ms.size()) + ")",
        format(med * 1e-3, "s"), "2 s bound", med / kBoundMs, Goal::at_most,
        0.1);
    note_row("  slowest of them", format(max * 1e-3, "s"));
    note_row("  answered before the delete began (mean of 300)",
             std::to_string(answered / int(r.answered.size())));
    limit_row("  host threads after the rounds, more than before",
              std::to_string(r.after.threads - r.before.threads),
              r.after.threads - r.before.threads, 0, "0");
    limit_row("  host descriptors after the rounds, more than before",
              std::to_string(r.after.fds - r.before.fds),
              r.after.fds - r.before.fds, 0, "0");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--never-answer") == 0)
        return never_answer_main();
    std::string vantord, mosquitto = "/usr/sbin/mosquitto";
    int rounds = 30;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--vantord" && i + 1 < argc)
            vantord = argv[++i];
        else if (a == "--mosquitto" && i + 1 < argc)
            mosquitto = argv[++i];
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            vantord.clear(), i = argc;
    }
    if (vantord.empty()) {
        std::fprintf(stderr, "usage: close_bench --vantord PATH "
                             "[--mosquitto PATH] [--rounds N]\n");
        return 2;
    }
    if (!prepare_private_run())
        return 2;
    // The publishes cut off against the stand-in each log a warning.
    g_log_set_default_handler(
        [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    char dir_template[] = "/tmp/close-bench-XXXXXX";
    std::string dir = mkdtemp(dir_template);

    // vantord with a real broker.
    int port = free_port();
    std::ofstream(dir + "/mosquitto.conf")
        << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
        << "persistence false\nlog_dest stderr\nlog_type error\n";
    Child broker = spawn({mosquitto, "-c", dir + "/mosquitto.conf"},
                         dir + "/mosquitto.log");
    Child service = start_vantord(vantord, dir, port);
    // Up once the service reports its broker connection.
    Vantor *probe = connect_handle(10000, true);
    bool up = probe != nullptr;
    if (probe != nullptr)
        Vantor_delete(probe);
    if (!up) {
        std::fprintf(stderr, "close_bench: vantord did not connect\n");
        return 1;
    }
    Rounds with_vantord = delete_rounds(rounds);
    std::vector<double> from_callback = callback_rounds(rounds);
    stop(service, SIGTERM);
    stop(broker, SIGTERM);

    // The stand-in that never answers.
    Child silent =
        spawn({self_path(), "--never-answer"}, dir + "/silent.log", true);
    std::string line;
    if (silent.pid < 0 || !read_line(silent, &line, 5000) || line != "ready") {
        std::fprintf(stderr, "close_bench: the stand-in did not start\n");
        return 1;
    }
    Rounds with_silent = delete_rounds(rounds);
    stop(silent, SIGKILL);

    report_rounds("vantord and mosquitto answering", with_vantord);
    report_rounds("a service that never answers", with_silent);
    double med = median(from_callback);
    row("Vantor_delete from a callback of its own handle, 300 in flight "
        "(median)",
        format(med * 1e-3, "s"), "2 s bound", med / kBoundMs, Goal::at_most,
        0.01);
    return 0;
}
