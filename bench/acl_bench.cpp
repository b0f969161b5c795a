// What acl-file costs on the hot path:
//   - one check against a file of 100 rules, in this process, the topic
//     allowed by the last rule so that every rule is looked at, against
//     what vantord spends on a publication without a file (measured
//     below, in the same run);
//   - vantord's CPU time per publication with that file against without
//     one, end to end: the same raw client at 128 in flight, qos 1 256 B,
//     on each of two vantords in turn, one with the file and one without;
//   - with --other-vantord, the one without a file against that other
//     build of vantord, the same way.
// Run through scripts/run-isolated.sh: vantord serves the library's fixed
// endpoint in a private /run.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <glib.h>
#include <unistd.h>

#include "acl.h"
#include "async_clients.h"
#include "endpoint.h"
#include "process.h"
#include "raw_client.h"
#include "report.h"

using namespace vantor::bench;

namespace
{

constexpr int kInFlight = 128;
constexpr size_t kPayload = 256;
constexpr const char *kTopic = "bench/acl/cost";

struct Options {
    long checks = 2000000;
    long n = 5000; // per run of the raw client
    int rounds = 16;
    std::string vantord;
    std::string mosquitto = "/usr/sbin/mosquitto";
    // Another build of vantord to compare the path without a file with.
    std::string other;
    std::string work_dir;
};

void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// 100 rules for the user running this, none of which but the last allows
// kTopic: literal ones, wildcards that share its first level, per-peer
// patterns and denies.
std::string hundred_rules()
{
    std::string text = "uid " + std::to_string(getuid()) + "\n";
    for (int i = 0; i < 99; i++) {
        switch (i % 4) {
        case 0:
            text += "topic write fleet/" + std::to_string(i) + "/+/data\n";
            break;
        case 1:
            text += "topic deny bench/" + std::to_string(i) + "/#\n";
            break;
        case 2:
            text += "topic write exact/topic/" + std::to_string(i) + "\n";
            break;
        case 3:
            text += "pattern write devices/%u/" + std::to_string(i) + "/#\n";
            break;
        }
    }
    text += "topic write bench/acl/+\n";
    return text;
}

// The CPU time of a process's main thread (vantord's loop) in seconds, to
// the nanosecond: the first field of /proc/PID/schedstat. /proc/PID/stat
// counts in clock ticks, too coarse for a difference of a few percent.
double loop_cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    if (!(in >> ns))
        return cpu_seconds(pid);
    return double(ns) * 1e-9;
}

// The fastest of a few runs of n checks, in ns per check.
double check_ns(const std::string &rules_text, long n)
{
    std::string why;
    auto rules = vantord::AclRules::parse(rules_text, &why);
    if (rules == nullptr || rules->rules().size() != 100) {
        std::fprintf(stderr, "acl rules: %s\n", why.c_str());
        return -1;
    }
    vantord::Acl acl;
    acl.use(rules);
    size_t len = std::char_traits<char>::length(kTopic);
    if (!acl.check(getuid(), getgid(), kTopic, len, false).allowed)
        return -1;
    uid_t uid = getuid();
    gid_t gid = getgid();
    double best = 1e9;
    for (int round = 0; round < 5; round++) {
        long allowed = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < n; i++)
            allowed += acl.check(uid, gid, kTopic, len, false).allowed ? 1 : 0;
        auto t1 = std::chrono::steady_clock::now();
        if (allowed != n)
            return -1;
        best = std::min(
            best, std::chrono::duration<double, std::nano>(t1 - t0).count() /
                      double(n));
    }
    return best;
}

// One vantord the raw client publishes through.
struct Side {
    Child child;
    nng_socket sock{};
    double cpu = 0; // its loop's, over the runs
};

// Publishes through both in alternating runs, adding each one's loop CPU.
bool alternate(const Options &o, const std::vector<uint8_t> &request, Side *a,
               Side *b)
{
    for (int i = 0; i < o.rounds; i++) {
        for (int turn = 0; turn < 2; turn++) {
            Side *s = (i + turn) % 2 == 0 ? a : b;
            double cpu0 = loop_cpu_seconds(s->child.pid);
            RunResult r = run_raw_per_request(s->sock, request, kInFlight, o.n);
            if (r.failures != 0) {
                std::fprintf(stderr, "acl cost: %ld failures\n", r.failures);
                return false;
            }
            s->cpu += loop_cpu_seconds(s->child.pid) - cpu0;
        }
    }
    return true;
}

int run(const Options &o)
{
    if (!prepare_private_run())
        return 1;
    g_log_set_default_handler(quiet_log, nullptr);

    std::string rules = hundred_rules();
    double ns = check_ns(rules, o.checks);
    if (ns < 0) {
        note_row("acl-file: a check against 100 rules", "failed");
        return 1;
    }

    std::string acl_path = o.work_dir + "/vantord.acl";
    std::ofstream(acl_path) << rules;
    int port = free_port();
    Child broker = start_broker(o.mosquitto, o.work_dir, port);
    std::string plain_url = beside_service("plain.sock");
    std::string other_url = beside_service("other.sock");
    Side with, without, other;
    with.child = start_vantord(o.vantord, o.work_dir, port, "vantord-acl",
                               {"--acl-file", acl_path});
    without.child = start_vantord(o.vantord, o.work_dir, port, "vantord-plain",
                                  {"--listen", plain_url});
    if (!o.other.empty())
        other.child = start_vantord(o.other, o.work_dir, port, "vantord-other",
                                    {"--listen", other_url});
    std::vector<uint8_t> request = publish_request(
        kTopic, std::string(kPayload, 'a').data(), kPayload, 1, false);
    auto ready = [&](Side &s, const char *url) {
        return s.child.pid > 0 &&
               eventually([&] { return raw_dial(&s.sock, url) == 0; }, 10000) &&
               eventually([&] { return raw_publish(s.sock, request); }, 10000);
    };
    bool ok = broker.pid > 0 && ready(with, kServiceUrl) &&
              ready(without, plain_url.c_str()) &&
              (o.other.empty() || ready(other, other_url.c_str())) &&
              alternate(o, request, &with, &without);
    Side again; // without a file, against the other build
    again.child = without.child;
    again.sock = without.sock;
    bool compared =
        ok && !o.other.empty() && alternate(o, request, &again, &other);
    for (Side *s : {&with, &without, &other}) {
        if (s->sock.id != 0)
            nng_close(s->sock);
        stop(s->child, SIGTERM);
    }
    stop(broker, SIGTERM);
    if (!ok || without.cpu <= 0) {
        show_log(o.work_dir + "/vantord-acl.log");
        note_row("acl-file: vantord's CPU per publication", "failed");
        return 1;
    }
    double total = double(o.n) * o.rounds;
    double per_without = without.cpu / total, per_with = with.cpu / total;
    std::string runs = std::to_string(o.rounds) + " alternating runs of " +
                       std::to_string(o.n) + " each";
    row("acl-file: one check against 100 rules (allowed by the last), vs "
        "vantord's CPU per publication without a file",
        format(ns * 1e-9, "s"), "publication " + format(per_without, "s"),
        ns * 1e-9 / per_without, Goal::at_most, 0.02);
    row("e2e raw client K=128 qos 1 256 B: vantord's loop CPU per "
        "publication with a 100-rule acl-file vs without (" +
            runs + ")",
        format(per_with, "s"), "no file " + format(per_without, "s"),
        per_with / per_without, Goal::at_most, 1.02);
    if (compared)
        row("e2e raw client K=128 qos 1 256 B: vantord's loop CPU per "
            "publication without a file, this build vs " +
                o.other + " (" + runs + ")",
            format(again.cpu / total, "s"),
            "other " + format(other.cpu / total, "s"), again.cpu / other.cpu,
            Goal::at_most, 1.03);
    return 0;
}

void usage(const char *argv0)
{
    std::fprintf(stderr,
                 "usage: %s --vantord PATH [--other-vantord PATH] "
                 "[--mosquitto PATH] [--quick]\n",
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
            o.checks = 200000;
            o.n = 1000;
            o.rounds = 4;
        } else if (a == "--vantord" && i + 1 < argc) {
            o.vantord = argv[++i];
        } else if (a == "--other-vantord" && i + 1 < argc) {
            o.other = argv[++i];
        } else if (a == "--mosquitto" && i + 1 < argc) {
            o.mosquitto = argv[++i];
        } else {
            usage(argv[0]);
        }
    }
    if (o.vantord.empty())
        usage(argv[0]);
    char tmpl[] = "/tmp/vantor-acl-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    o.work_dir = tmpl;
    int status = run(o);
    std::string rm = "rm -rf '" + o.work_dir + "'";
    if (std::system(rm.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", o.work_dir.c_str());
    return status;
}
