// What hostile local peers cost vantord and the others it serves: each
// attack runs against a fresh vantord (with a real mosquitto on 127.0.0.1)
// from copies of this program that drop to another user (uid 65534) before
// they connect, while this process, as root, is the other user whose
// service is measured.
//   flood      256 connections each writing the handshake and 4369 stats
//              requests (64 KiB in one write), never reading: vantord's
//              peak RSS growth and CPU time, and the latency of root's
//              status requests meanwhile.
//   reconnect  the same kept up for 8 s by closing each connection and
//              opening it again at once, while root publishes 10 times
//              as `vantor-pub -q 1` does (a handle of its own each time).
//   refused    the flood from a user the allow lists leave out.
//   partial    256 connections each sending the handshake and 1.1 MB of
//              one message that never ends: vantord's peak RSS growth.
//   slow       three peers of root with 50 stats requests each, reading
//              their replies at 1 B/s, 100 B/s and not at all, for 15 s:
//              when vantord closed each, if it did.
//   resend     two publications over two connections of this process with
//              the same request id, topic and sizes: how many reach a
//              subscriber, when they differ in one middle payload byte
//              and, for comparison, when they are the same bytes.
//
// Run it through scripts/run-isolated.sh (vantord listens under /run) as
// root (the attackers change their user).
//
//   hostile_bench --vantord PATH [--mosquitto PATH] [--only PARTS] [--quick]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <nng/nng.h>

#include "endpoint.h"
#include "mqtt_direct.h"
#include "process.h"
#include "raw_client.h"
#include "report.h"
#include "stats.h"
#include "vantor.h"
#include "wire_nng.h"

using namespace vantor::bench;
namespace wire = vantor::wire;

namespace
{

constexpr uid_t kAttacker = 65534;
constexpr int kConnections = 256; // vantord's default per uid
constexpr size_t kFloodRequests = 4369;
constexpr size_t kStatsFrame = wire::kFrameHeaderSize + 4 + wire::kTypeSize;
// A frame under vantord's largest (max-payload 1 MiB and room for the
// topic and envelope), of which all but the last byte is sent.
constexpr size_t kPartialBody = 1100000;
constexpr double kMiB = 1024.0 * 1024.0;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// --- Bytes of nng's IPC transport, by hand -----------------------------------

void put_be(uint8_t *out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out[i] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

// A REQ peer's handshake.
std::vector<uint8_t> handshake()
{
    std::vector<uint8_t> h(wire::kHandshakeSize, 0);
    h[1] = 'S';
    h[2] = 'P';
    put_be(&h[4], wire::kProtoReq0, 2);
    return h;
}

// One request frame: the header, the request id, the typed body.
void append_request(std::vector<uint8_t> *out, uint32_t id,
                    const std::vector<uint8_t> &typed_body)
{
    size_t at = out->size();
    out->resize(at + wire::kFrameHeaderSize + 4 + typed_body.size());
    uint8_t *p = out->data() + at;
    p[0] = wire::kFrameMessage;
    put_be(p + 1, 4 + typed_body.size(), 8);
    put_be(p + wire::kFrameHeaderSize, id | wire::kRequestIdBit, 4);
    std::memcpy(p + wire::kFrameHeaderSize + 4, typed_body.data(),
                typed_body.size());
}

// The handshake and n stats requests, ids 1 to n.
std::vector<uint8_t> stats_requests(size_t n)
{
    std::vector<uint8_t> bytes = handshake();
    std::vector<uint8_t> typed(wire::kTypeSize);
    wire::put_type(typed.data(), wire::kTypeStats);
    for (size_t i = 1; i <= n; i++)
        append_request(&bytes, uint32_t(i), typed);
    return bytes;
}

// A blocking connection to the service socket whose connect and writes
// give up after timeout_ms; -1 when it does not get through.
int dial_unix(int timeout_ms)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, wire::kServicePath, sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Reads exactly n bytes within timeout_ms.
bool read_exact(int fd, uint8_t *p, size_t n, int timeout_ms)
{
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (Clock::now() > until || poll(&pfd, 1, 20) < 0)
            return false;
        if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (r > 0) {
            p += r;
            n -= size_t(r);
        }
    }
    return true;
}

// The type of the next reply on a raw connection, or -1.
int read_reply_type(int fd, int timeout_ms)
{
    uint8_t header[wire::kFrameHeaderSize];
    if (!read_exact(fd, header, sizeof header, timeout_ms))
        return -1;
    uint64_t len = 0;
    for (size_t i = 1; i < sizeof header; i++)
        len = (len << 8) | header[i];
    if (len < 4 + wire::kTypeSize || len > (1u << 20))
        return -1;
    std::vector<uint8_t> body(len);
    if (!read_exact(fd, body.data(), body.size(), timeout_ms))
        return -1;
    return wire::type_at(body.data(), body.size());
}

// --- The attackers: copies of this program as another user -------------------

bool stdin_closed()
{
    pollfd p{0, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void say(const char *fmt, long a, long b = 0)
{
    std::printf(fmt, a, b);
    std::printf("\n");
    std::fflush(stdout);
}

// --flood KIND UID: kConnections connections of user UID, then "ready"
// on stdout; until stdin closes, then "done CONNECTS FAILED" and exit
// (closing them all). KIND:
//   stats      each writes the handshake and kFloodRequests stats
//              requests in one write and never reads;
//   reconnect  the same, then closes each and opens it again at once,
//              over and over;
//   partial    each writes the handshake and all but the last byte of one
//              frame of kPartialBody bytes.
int flood_main(const std::string &kind, uid_t uid)
{
    gid_t gid = uid;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
        std::perror("cannot change user");
        return 1;
    }
    std::vector<uint8_t> bytes;
    if (kind == "partial") {
        bytes = handshake();
        bytes.resize(bytes.size() + wire::kFrameHeaderSize);
        uint8_t *h = bytes.data() + wire::kHandshakeSize;
        h[0] = wire::kFrameMessage;
        put_be(h + 1, kPartialBody, 8);
        bytes.resize(bytes.size() + kPartialBody - 1, 'x');
    } else {
        bytes = stats_requests(kFloodRequests);
    }
    long connects = 0, failed = 0;
    std::vector<int> fds(kConnections, -1);
    // Opens slot i and writes what it sends; for partial, without waiting
    // for vantord to take all of it.
    auto open_slot = [&](int i) {
        int fd = dial_unix(500);
        connects++;
        if (fd < 0) {
            failed++;
            return;
        }
        if (kind == "partial")
            fcntl(fd, F_SETFL, O_NONBLOCK);
        else if (!write_all(fd, bytes.data(), bytes.size()))
            failed++;
        fds[size_t(i)] = fd;
    };
    for (int i = 0; i < kConnections && !stdin_closed(); i++)
        open_slot(i);

    if (kind == "partial") {
        // Writes every connection's share as vantord takes it, for at most
        // 5 s.
        std::vector<size_t> sent(kConnections, 0);
        auto until = Clock::now() + std::chrono::seconds(5);
        for (bool busy = true; busy && Clock::now() < until;) {
            busy = false;
            std::vector<pollfd> ready;
            for (int fd : fds)
                if (fd >= 0)
                    ready.push_back({fd, POLLOUT, 0});
            poll(ready.data(), ready.size(), 20);
            for (size_t i = 0; i < fds.size(); i++) {
                if (fds[i] < 0 || sent[i] == bytes.size())
                    continue;
                ssize_t w = send(fds[i], bytes.data() + sent[i],
                                 bytes.size() - sent[i], MSG_NOSIGNAL);
                if (w > 0)
                    sent[i] += size_t(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    sent[i] = bytes.size(); // closed by vantord
                busy = busy || sent[i] < bytes.size();
            }
        }
    }
    say("ready %ld %ld", connects, failed);

    if (kind == "reconnect") {
        for (int i = 0; !stdin_closed(); i = (i + 1) % kConnections) {
            if (fds[size_t(i)] >= 0)
                close(fds[size_t(i)]);
            fds[size_t(i)] = -1;
            open_slot(i);
        }
    } else {
        pollfd p{0, POLLIN, 0};
        poll(&p, 1, 60000);
    }
    say("done %ld %ld", connects, failed);
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    return 0;
}

// --- What root sees meanwhile
// --------------------------------------------------

// vantord's resident set, sampled every 10 ms on a thread of its own.
class RssPeak
{
  public:
    explicit RssPeak(pid_t pid) : pid_(pid)
    {
        base_ = resident_bytes(pid);
        thread_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), resident_bytes(pid_));
                sleep_ms(10);
            }
        });
    }
    ~RssPeak()
    {
        finish();
    }
    // The peak growth over the resident set at the start, in bytes.
    double finish()
    {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return base_ < 0 ? std::nan("") : double(peak_ - base_);
    }

  private:
    pid_t pid_;
    long base_;
    std::atomic<long> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Status requests one after the other on a REQ0 connection made before
// the attack, every 10 ms, each timed from send to reply; never resent.
class StatusProbe
{
  public:
    StatusProbe()
    {
        if (raw_dial(&sock_, kServiceUrl, 600000, 30000) != 0) {
            failures_ = -1;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~StatusProbe()
    {
        finish();
        if (sock_.id != 0)
            nng_close(sock_);
    }
    void finish()
    {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
    }
    const std::vector<double> &seconds() const
    {
        return seconds_;
    }
    long failures() const
    {
        return failures_;
    }

  private:
    void run()
    {
        std::vector<uint8_t> request(wire::kTypeSize);
        wire::put_type(request.data(), wire::kTypeStatus);
        while (!stop_) {
            auto t0 = Clock::now();
            nng_msg *msg = message_of(request);
            nng_msg *reply = nullptr;
            uint16_t type = 0;
            if (nng_sendmsg(sock_, msg, 0) != 0) {
                nng_msg_free(msg);
                failures_++;
            } else if (nng_recvmsg(sock_, &reply, 0) != 0) {
                failures_++;
            } else {
                bool ok = wire::chop_type(reply, &type) == 0 &&
                          type == wire::kTypeStatus;
                nng_msg_free(reply);
                if (ok)
                    seconds_.push_back(seconds_since(t0));
                else
                    failures_++;
            }
            sleep_ms(10);
        }
    }

    nng_socket sock_ = NNG_SOCKET_INITIALIZER;
    std::vector<double> seconds_;
    long failures_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// --- The orchestra
// -------------------------------------------------------------

struct Options {
    std::string vantord;
    std::string mosquitto = "/usr/sbin/mosquitto";
    std::string only; // comma-separated parts; empty: all
    std::string dir;
    int flood_ms = 3000;
    int reconnect_ms = 8000;
    int slow_ms = 15000;

    bool runs(const char *part) const
    {
        return only.empty() ||
               ("," + only + ",").find("," + std::string(part) + ",") !=
                   std::string::npos;
    }
};

class Bench
{
  public:
    explicit Bench(const Options &o) : o_(o) {}
    ~Bench()
    {
        stop(attacker_, SIGKILL);
        stop(vantord_, SIGTERM);
        subscriber_.stop();
        stop(broker_, SIGTERM);
    }
    int run();

  private:
    bool start_vantord(const std::string &name,
                       const std::vector<std::string> &extra = {});
    void stop_vantord();
    bool start_attacker(const char *kind);
    void stop_attacker();
    void hold_while_busy(int min_ms);
    void report_probe(const std::string &during, const StatusProbe &probe,
                      bool with_target);

    void flood();
    void reconnect();
    void refused();
    void partial();
    void slow();
    void resend();

    const Options &o_;
    int port_ = -1;
    Child broker_, vantord_, attacker_;
    Subscriber subscriber_;
    int phase_ = 0;
    bool failed_ = false;
};

bool Bench::start_vantord(const std::string &name,
                          const std::vector<std::string> &extra)
{
    std::vector<std::string> args = {"--socket-mode=0666"};
    args.insert(args.end(), extra.begin(), extra.end());
    vantord_ = vantor::bench::start_vantord(o_.vantord, o_.dir, port_,
                                            "vantord-" + name, args);
    Vantor *probe = vantord_.pid > 0 ? connect_handle(10000, true) : nullptr;
    if (probe == nullptr) {
        std::fprintf(stderr, "hostile_bench: vantord (%s) did not come up\n",
                     name.c_str());
        show_log(o_.dir + "/vantord-" + name + ".log");
        stop(vantord_, SIGKILL);
        failed_ = true;
        return false;
    }
    Vantor_delete(probe);
    sleep_ms(300); // settles before its resident set is taken
    return true;
}

void Bench::stop_vantord()
{
    stop(vantord_, SIGTERM);
}

bool Bench::start_attacker(const char *kind)
{
    attacker_ = spawn({self_path(), "--flood", kind, std::to_string(kAttacker)},
                      o_.dir + "/attacker.log", true);
    std::string line;
    if (attacker_.pid < 0 || !read_line(attacker_, &line, 30000)) {
        std::fprintf(stderr, "hostile_bench: the %s attacker did not start\n",
                     kind);
        show_log(o_.dir + "/attacker.log");
        stop(attacker_, SIGKILL);
        failed_ = true;
        return false;
    }
    std::fprintf(stderr, "%s attacker: %s\n", kind, line.c_str());
    return true;
}

void Bench::stop_attacker()
{
    if (attacker_.to_child >= 0) {
        close(attacker_.to_child);
        attacker_.to_child = -1;
    }
    std::string line;
    if (read_line(attacker_, &line, 5000))
        std::fprintf(stderr, "attacker: %s\n", line.c_str());
    stop(attacker_, SIGKILL);
}

void Bench::report_probe(const std::string &during, const StatusProbe &probe,
                         bool with_target)
{
    double worst =
        probe.seconds().empty()
            ? std::nan("")
            : *std::max_element(probe.seconds().begin(), probe.seconds().end());
    std::string label = "  root's status request during " + during;
    if (with_target)
        limit_row(label + ", worst", format(worst * 1e9, "ns"), worst, 0.050,
                  "<= 50 ms");
    else
        note_row(label + ", worst", format(worst * 1e9, "ns"));
    note_row(label + ", p50 of " + std::to_string(probe.seconds().size()),
             format(median(probe.seconds()) * 1e9, "ns"));
    if (probe.failures() != 0)
        note_row(label + ", failed", std::to_string(probe.failures()));
}

// Waits at least min_ms, then while vantord is still busy (over a fifth
// of a CPU in the last 500 ms), up to 15 s in all.
void Bench::hold_while_busy(int min_ms)
{
    auto t0 = Clock::now();
    sleep_ms(min_ms);
    double before = cpu_seconds(vantord_.pid);
    while (seconds_since(t0) < 15) {
        sleep_ms(500);
        double now = cpu_seconds(vantord_.pid);
        if (now - before < 0.1)
            return;
        before = now;
    }
}

// 256 connections x 4369 stats requests, never read.
void Bench::flood()
{
    if (!start_vantord("flood"))
        return;
    {
        StatusProbe probe;
        RssPeak rss(vantord_.pid);
        double cpu0 = cpu_seconds(vantord_.pid);
        auto t0 = Clock::now();
        if (start_attacker("stats")) {
            hold_while_busy(o_.flood_ms);
            double cpu = cpu_seconds(vantord_.pid) - cpu0;
            double wall = seconds_since(t0);
            double growth = rss.finish();
            probe.finish();
            stop_attacker();
            limit_row("Flood of unread stats requests (256 connections x "
                      "4369, one uid): vantord's RSS growth, peak",
                      format(growth, "B"), growth / kMiB, 64, "<= 64 MiB");
            report_probe("it", probe, true);
            note_row("  vantord's CPU time in the " + format(wall, "s") +
                         " of the flood",
                     format(cpu, "s"));
        }
    }
    stop_vantord();
}

// The flood kept up by reconnecting, and 10 publishes of root meanwhile.
void Bench::reconnect()
{
    if (!start_vantord("reconnect"))
        return;
    {
        StatusProbe probe;
        RssPeak rss(vantord_.pid);
        if (start_attacker("reconnect")) {
            auto t0 = Clock::now();
            int failed = 0, at_init = 0;
            for (int i = 0; i < 10; i++) {
                auto slot = t0 + std::chrono::milliseconds(
                                     (i + 1) * o_.reconnect_ms / 11);
                std::this_thread::sleep_until(slot);
                Vantor *h = Vantor_new();
                char *error = nullptr;
                int rv = Vantor_init(h, &error);
                if (rv != VANTOR_OK) {
                    at_init++;
                } else {
                    g_free(error);
                    error = nullptr;
                    rv = Vantor_publish(h, "bench/hostile", "x", 1, 1, false,
                                        &error);
                }
                if (rv != VANTOR_OK) {
                    failed++;
                    std::fprintf(stderr, "publish %d: %s\n", i,
                                 error != nullptr ? error : "?");
                }
                g_free(error);
                Vantor_delete(h);
            }
            std::this_thread::sleep_until(
                t0 + std::chrono::milliseconds(o_.reconnect_ms));
            double wall = seconds_since(t0);
            double growth = rss.finish();
            probe.finish();
            stop_attacker();
            limit_row("Flood kept up by reconnecting at once for " +
                          format(wall, "s") +
                          ": root's qos 1 publishes failed, of 10",
                      std::to_string(failed), failed, 0, "0");
            note_row("  of them at Vantor_init", std::to_string(at_init));
            limit_row("  vantord's RSS growth, peak", format(growth, "B"),
                      growth / kMiB, 64, "<= 64 MiB");
            report_probe("it", probe, true);
        }
    }
    stop_vantord();
}

// The flood from a user the allow lists leave out.
void Bench::refused()
{
    if (!start_vantord("refused", {"--allow-uid=0"}))
        return;
    {
        StatusProbe probe;
        RssPeak rss(vantord_.pid);
        if (start_attacker("stats")) {
            hold_while_busy(o_.flood_ms);
            double growth = rss.finish();
            probe.finish();
            stop_attacker();
            limit_row("Flood from a refused uid (256 connections x 4369): "
                      "vantord's RSS growth, peak",
                      format(growth, "B"), growth / kMiB, 16, "<= 16 MiB");
            report_probe("it", probe, false);
        }
    }
    stop_vantord();
}

// 256 connections, each 1.1 MB into a message that never ends.
void Bench::partial()
{
    if (!start_vantord("partial"))
        return;
    {
        StatusProbe probe;
        RssPeak rss(vantord_.pid);
        if (start_attacker("partial")) {
            sleep_ms(1000);
            double growth = rss.finish();
            probe.finish();
            stop_attacker();
            limit_row("Half-sent messages (256 connections x 1.1 MB, one "
                      "uid): vantord's RSS growth, peak",
                      format(growth, "B"), growth / kMiB, 16, "<= 16 MiB");
            report_probe("them", probe, false);
        }
    }
    stop_vantord();
}

// Readers of 50 stats replies at 1 B/s, 100 B/s and not at all.
void Bench::slow()
{
    if (!start_vantord("slow"))
        return;
    struct Reader {
        const char *name;
        size_t bytes_per_step; // every 100 ms
        int every_steps;
        int fd = -1;
        size_t read = 0;
        double closed_at = -1;
    };
    Reader readers[] = {
        {"reading 1 B/s", 1, 10},
        {"reading 100 B/s", 10, 1},
        {"reading nothing", 0, 1},
    };
    std::vector<uint8_t> requests = stats_requests(50);
    for (Reader &r : readers) {
        r.fd = dial_unix(2000);
        if (r.fd < 0 || !write_all(r.fd, requests.data(), requests.size())) {
            std::fprintf(stderr, "hostile_bench: slow reader cannot connect\n");
            failed_ = true;
        }
    }
    auto t0 = Clock::now();
    for (int step = 0; seconds_since(t0) * 1000 < o_.slow_ms; step++) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100) *
                                               (step + 1));
        for (Reader &r : readers) {
            if (r.fd < 0 || r.closed_at >= 0)
                continue;
            pollfd p{r.fd, POLLRDHUP, 0};
            if (poll(&p, 1, 0) > 0 &&
                (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                r.closed_at = seconds_since(t0);
                continue;
            }
            if (r.bytes_per_step > 0 && step % r.every_steps == 0) {
                uint8_t buf[16];
                ssize_t n = recv(r.fd, buf, r.bytes_per_step, MSG_DONTWAIT);
                if (n > 0)
                    r.read += size_t(n);
            }
        }
    }
    for (Reader &r : readers) {
        std::string what =
            r.closed_at >= 0
                ? "closed at " + format(r.closed_at, "s")
                : "open at " + format(seconds_since(t0), "s") + " (served)";
        what += ", " + std::to_string(r.read) + " B read";
        bool reads = r.bytes_per_step > 0;
        // A reader that makes progress is to be served; one that reads
        // nothing closed at the 10 s bound, within a margin.
        double bad = reads ? double(r.closed_at >= 0)
                           : double(r.closed_at < 9.0 || r.closed_at > 13.0);
        limit_row("Peer with 50 stats replies " + std::string(r.name) +
                      " (default settings)",
                  what, bad, 0, reads ? "served" : "closed at the 10 s bound");
        if (r.fd >= 0)
            close(r.fd);
    }
    stop_vantord();
}

// Two publications with one request id over two connections of this
// process.
void Bench::resend()
{
    if (!start_vantord("resend"))
        return;
    struct Case {
        const char *name;
        bool differ;
        const char *expected;
    };
    const Case cases[] = {
        {"differing in one middle payload byte", true, "2"},
        {"the same bytes (a resend)", false, "1"},
    };
    uint32_t id = 0x1234;
    for (const Case &c : cases) {
        int phase = ++phase_;
        std::string topic = phase_topic(phase);
        std::vector<uint8_t> payload(1024, 'p');
        int published = 0;
        for (int copy = 0; copy < 2; copy++) {
            if (c.differ && copy == 1)
                payload[512] = 'q';
            std::vector<uint8_t> bytes = handshake();
            append_request(&bytes, id,
                           publish_request(topic.c_str(), payload.data(),
                                           payload.size(), 1, false));
            int fd = dial_unix(2000);
            uint8_t theirs[wire::kHandshakeSize];
            bool ok = fd >= 0 && write_all(fd, bytes.data(), bytes.size()) &&
                      read_exact(fd, theirs, sizeof theirs, 5000) &&
                      read_reply_type(fd, 5000) == wire::kTypePuback;
            if (!ok) {
                std::fprintf(stderr,
                             "hostile_bench: publication %d of '%s' "
                             "not acknowledged\n",
                             copy + 1, c.name);
            }
            if (fd >= 0)
                close(fd);
        }
        Clock::time_point last;
        subscriber_.wait_for(phase, 2, 1500, &last);
        published = int(subscriber_.count(phase));
        id++;
        std::string figure = "Two publications with one request id over two "
                             "connections of one process, " +
                             std::string(c.name) + ": published";
        if (c.differ)
            limit_row(figure, std::to_string(published) + " of 2",
                      2 - published, 0, c.expected);
        else
            note_row(figure, std::to_string(published) + " of 2");
    }
    stop_vantord();
}

int Bench::run()
{
    port_ = free_port();
    broker_ = vantor::bench::start_broker(o_.mosquitto, o_.dir, port_);
    if (broker_.pid < 0 || !subscriber_.start(port_)) {
        std::fprintf(stderr, "hostile_bench: no broker\n");
        return 1;
    }
    if (o_.runs("flood"))
        flood();
    if (o_.runs("reconnect"))
        reconnect();
    if (o_.runs("refused"))
        refused();
    if (o_.runs("partial"))
        partial();
    if (o_.runs("slow"))
        slow();
    if (o_.runs("resend"))
        resend();
    return failed_ ? 1 : 0;
}

// Whether a process of this one can change to uid, tried in a child
// before any thread starts.
bool can_become(uid_t uid)
{
    pid_t pid = fork();
    if (pid == 0) {
        gid_t gid = uid;
        _exit(setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
                      setresuid(uid, uid, uid) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: hostile_bench --vantord PATH [--mosquitto PATH] "
                 "[--only flood,reconnect,refused,partial,slow,resend] "
                 "[--quick]\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--flood") == 0)
        return flood_main(argv[2], uid_t(std::atol(argv[3])));

    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--vantord" && has_value) {
            o.vantord = argv[++i];
        } else if (a == "--mosquitto" && has_value) {
            o.mosquitto = argv[++i];
        } else if (a == "--only" && has_value) {
            o.only = argv[++i];
        } else if (a == "--quick") {
            o.flood_ms = 1500;
            o.reconnect_ms = 3000;
            o.slow_ms = 12000; // past the 10 s bound all the same
        } else {
            usage();
            return 2;
        }
    }
    if (o.vantord.empty()) {
        usage();
        return 2;
    }
    if (!can_become(kAttacker)) {
        // Root of a user namespace that maps no other user, say.
        std::fprintf(stderr,
                     "hostile_bench: cannot become uid %u here: the "
                     "attackers run as another user; run me as root\n",
                     unsigned(kAttacker));
        note_row("Hostile peers", "not run: needs a root that can change user");
        return 0;
    }
    if (!prepare_private_run())
        return 2;
    char work[] = "/tmp/vantor-hostile-XXXXXX";
    if (mkdtemp(work) == nullptr)
        return 1;
    o.dir = work;
    g_log_set_default_handler(quiet_log, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int status;
    {
        Bench bench(o);
        status = bench.run();
    }
    if (status == 0) {
        std::string rm = "rm -rf '" + o.dir + "'";
        if (std::system(rm.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", o.dir.c_str());
    }
    return status;
}
