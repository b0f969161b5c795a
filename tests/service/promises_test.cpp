// What vantord promises under pressure from its clients and its broker, on
// real processes: peers that hang up with replies pending, bursts, lengths
// declared and never sent, a user hoarding connections, peers too slow to
// finish a request, a broker that stalls, acknowledges late or hangs up on
// a topic, TLS to a stopped broker, who may connect, and requests that
// come through nng devices. Each case measures vantord itself: its
// replies, its open descriptors, its memory (/proc/PID/status) and its
// CPU time (/proc/PID/stat).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include "fixture.h"
#include "stand_in_broker.h"

namespace vt
{
namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// ---------------------------------------------------------------- /proc

size_t open_fds(pid_t pid)
{
    size_t n = 0;
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

long rss_kb(pid_t pid)
{
    return status_kb(pid, "VmRSS:");
}

long peak_rss_kb(pid_t pid)
{
    return status_kb(pid, "VmHWM:");
}

// User and system CPU time so far.
double cpu_seconds(pid_t pid)
{
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = s.rfind(')');
    if (at == std::string::npos)
        return -1;
    // After the name: state is field 3, utime 14 and stime 15.
    std::istringstream in(s.substr(at + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool contains_nocase(const std::string &hay, const std::string &needle)
{
    auto lower = [](std::string s) {
        for (char &c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(hay).find(lower(needle)) != std::string::npos;
}

// A line of text holding every one of words.
bool has_line_with(const std::string &text,
                   const std::vector<std::string> &words)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        bool all = true;
        for (const std::string &w : words)
            all = all && contains_nocase(line, w);
        if (all)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- wire

// One reply frame: the backtrace it carries and the message after it.
struct Frame {
    std::vector<uint32_t> backtrace; // hops first, the request id last
    Bytes message;                   // body and type trailer

    uint32_t id() const
    {
        return backtrace.empty() ? 0 : backtrace.back();
    }
    Reply reply() const
    {
        if (message.size() < 2)
            return Reply{};
        uint16_t type = static_cast<uint16_t>(
            (message[message.size() - 2] << 8) | message.back());
        return decode(type, Bytes(message.begin(), message.end() - 2));
    }
};

void put_be32(Bytes &b, uint32_t v)
{
    for (int i = 3; i >= 0; i--)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A request frame's header: the message flag, the length and the
// backtrace (hops with the top bit clear, then the request id).
Bytes request_header(uint32_t id, size_t message_len,
                     const std::vector<uint32_t> &hops = {})
{
    uint64_t len = 4 * (hops.size() + 1) + message_len;
    Bytes h = {1};
    for (int i = 7; i >= 0; i--)
        h.push_back(static_cast<uint8_t>(len >> (8 * i)));
    for (uint32_t hop : hops)
        put_be32(h, hop);
    put_be32(h, id | 0x80000000u);
    return h;
}

void append_request(Bytes &out, uint32_t id, const Bytes &message,
                    const std::vector<uint32_t> &hops = {})
{
    Bytes h = request_header(id, message.size(), hops);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), message.begin(), message.end());
}

// A REQ peer on one connection, speaking nng's IPC framing by hand: it can
// have any number of requests outstanding, give them any backtrace, and
// hang up whenever it likes.
class Wire
{
  public:
    explicit Wire(const char *path = kSocketPath)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close();
            return;
        }
        // A peer that stopped reading fails the send instead of hanging
        // the test.
        timeval tv = {20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~Wire()
    {
        close();
    }
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;

    bool connected() const
    {
        return fd_ >= 0;
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    bool send(const void *data, size_t len)
    {
        auto *p = static_cast<const uint8_t *>(data);
        while (len > 0) {
            ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }
    bool send(const Bytes &b)
    {
        return send(b.data(), b.size());
    }

    // One request whose message is shared, not copied.
    bool send_request(uint32_t id, const Bytes &message,
                      const std::vector<uint32_t> &hops = {})
    {
        Bytes h = request_header(id, message.size(), hops);
        return send(h) && send(message);
    }

    // Sends the REQ side of the handshake and reads the REP side.
    bool handshake(milliseconds bound = milliseconds(5000))
    {
        const uint8_t req[8] = {0, 'S', 'P', 0, 0x00, 0x30, 0, 0};
        const uint8_t rep[8] = {0, 'S', 'P', 0, 0x00, 0x31, 0, 0};
        if (!send(req, sizeof req))
            return false;
        auto until = Clock::now() + bound;
        while (in_.size() - at_ < 8) {
            if (!fill(until))
                return false;
        }
        bool ok = std::memcmp(in_.data() + at_, rep, 8) == 0;
        at_ += 8;
        return ok;
    }

    // The next reply, or false at the deadline or when the connection
    // closed.
    bool next(Frame *f, Clock::time_point until)
    {
        for (;;) {
            size_t avail = in_.size() - at_;
            if (avail >= 9) {
                const uint8_t *p = in_.data() + at_;
                uint64_t len = 0;
                for (int i = 1; i <= 8; i++)
                    len = (len << 8) | p[i];
                if (avail >= 9 + len) {
                    parse(p + 9, static_cast<size_t>(len), f);
                    at_ += 9 + len;
                    if (at_ > (1u << 20)) {
                        in_.erase(in_.begin(),
                                  in_.begin() + static_cast<long>(at_));
                        at_ = 0;
                    }
                    return true;
                }
            }
            if (!fill(until))
                return false;
        }
    }

    // Reads and drops everything until the peer closes; false at the
    // deadline.
    bool closed_by(Clock::time_point until)
    {
        for (;;) {
            if (!fill(until))
                return closed_;
            in_.clear();
            at_ = 0;
        }
    }

    bool closed() const
    {
        return closed_;
    }

  private:
    static void parse(const uint8_t *p, size_t len, Frame *f)
    {
        f->backtrace.clear();
        size_t at = 0;
        while (at + 4 <= len) {
            uint32_t w = (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) |
                         (uint32_t{p[at + 2]} << 8) | p[at + 3];
            at += 4;
            f->backtrace.push_back(w);
            if (w & 0x80000000u)
                break;
        }
        f->message.assign(p + at, p + len);
    }

    // Reads what is there; false at the deadline or at the end.
    bool fill(Clock::time_point until)
    {
        if (fd_ < 0 || closed_)
            return false;
        for (;;) {
            auto left =
                std::chrono::duration_cast<milliseconds>(until - Clock::now());
            if (left.count() < 0)
                return false;
            pollfd p = {fd_, POLLIN, 0};
            int rc = poll(&p, 1,
                          static_cast<int>(std::min<long>(left.count(), 100)));
            if (rc < 0 && errno != EINTR)
                return false;
            if (rc <= 0)
                continue;
            uint8_t buf[65536];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            in_.insert(in_.end(), buf, buf + n);
            return true;
        }
    }

    int fd_ = -1;
    Bytes in_;
    size_t at_ = 0;
    bool closed_ = false;
};

Bytes status_request()
{
    return frame({}, kStatus);
}

Bytes publish_request(const std::string &topic, size_t payload, int qos)
{
    return frame(pubmsg(topic, Bytes(payload, 'p'), qos, false), kPublish);
}

// Replies read on a connection by a thread of their own, by request id,
// until the expected number came or the deadline passed.
class Collector
{
  public:
    struct Got {
        int count = 0;
        Clock::time_point at;
        Reply reply;
    };

    // Starts reading after start_after, as a client busy with something
    // else would.
    Collector(Wire &wire, size_t expected, milliseconds bound = kLongWait,
              milliseconds start_after = milliseconds(0))
        : wire_(wire), expected_(expected),
          deadline_((Clock::now() + bound).time_since_epoch().count())
    {
        thread_ = std::thread([this, start_after] {
            std::this_thread::sleep_for(start_after);
            run();
        });
    }
    ~Collector()
    {
        finish_by(Clock::now());
    }

    // Moves the deadline (earlier only) and waits for the thread.
    void finish_by(Clock::time_point until)
    {
        auto t = until.time_since_epoch().count();
        if (t < deadline_.load())
            deadline_.store(t);
        if (thread_.joinable())
            thread_.join();
    }
    // After finish_by.
    const std::map<uint32_t, Got> &got() const
    {
        return got_;
    }

  private:
    Clock::time_point deadline() const
    {
        return Clock::time_point(Clock::duration(deadline_.load()));
    }

    void run()
    {
        Frame f;
        size_t frames = 0;
        while (frames < expected_ && Clock::now() < deadline()) {
            if (!wire_.next(&f, std::min(deadline(),
                                         Clock::now() + milliseconds(100)))) {
                if (wire_.closed())
                    return;
                continue;
            }
            Got &g = got_[f.id() & 0x7fffffffu];
            g.count++;
            g.at = Clock::now();
            g.reply = f.reply();
            frames++;
        }
    }

    Wire &wire_;
    size_t expected_;
    std::atomic<Clock::rep> deadline_;
    std::map<uint32_t, Got> got_;
    std::thread thread_;
};

// A status request over a fresh REQ socket whose dial is retried in the
// background, so that a service that cannot take the connection yet is
// waited for; its reply, or type -1 when none came within bound.
Reply status_within(milliseconds bound, const std::string &url = kServiceUrl)
{
    Reply r;
    nng_socket s;
    if ((r.error = nng_req0_open(&s)) != 0)
        return r;
    nng_socket_set_ms(s, NNG_OPT_RECONNMINT, 20);
    nng_socket_set_ms(s, NNG_OPT_RECONNMAXT, 100);
    nng_socket_set_ms(s, NNG_OPT_REQ_RESENDTIME, 1000);
    nng_socket_set_ms(s, NNG_OPT_SENDTIMEO,
                      static_cast<nng_duration>(bound.count()));
    nng_socket_set_ms(s, NNG_OPT_RECVTIMEO,
                      static_cast<nng_duration>(bound.count()));
    auto started = Clock::now();
    nng_msg *msg = nullptr;
    Bytes req = status_request();
    if ((r.error = nng_dial(s, url.c_str(), nullptr, NNG_FLAG_NONBLOCK)) == 0 &&
        (r.error = nng_msg_alloc(&msg, 0)) == 0) {
        nng_msg_append(msg, req.data(), req.size());
        if ((r.error = nng_sendmsg(s, msg, 0)) != 0) {
            nng_msg_free(msg);
        } else {
            auto left = bound - std::chrono::duration_cast<milliseconds>(
                                    Clock::now() - started);
            nng_socket_set_ms(
                s, NNG_OPT_RECVTIMEO,
                static_cast<nng_duration>(std::max<long>(left.count(), 1)));
            if ((r.error = nng_recvmsg(s, &msg, 0)) == 0)
                r = decode_msg(msg);
        }
    }
    nng_close(s);
    return r;
}

// ---------------------------------------------------------------- other users

// A forked child that drops to another user (as a login would: primary
// group, then every group of the user) and runs body, whose result is the
// exit status. body runs in the child of a threaded process: only
// async-signal-safe calls, nothing that allocates.
class OtherUser
{
  public:
    template <typename Body>
    OtherUser(uid_t uid, gid_t gid, const std::vector<gid_t> &groups, Body body,
              rlim_t max_files = 0)
    {
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ != 0)
            return;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(120);
        if (max_files != 0) {
            rlimit rl = {max_files, max_files};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                _exit(121);
        }
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 ||
            setuid(uid) != 0)
            _exit(122);
        _exit(body());
    }
    ~OtherUser()
    {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or -1 when it did not exit within bound.
    int wait(milliseconds bound)
    {
        auto until = Clock::now() + bound;
        while (Clock::now() < until) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                done_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    bool done_ = false;
};

void nap_ms(long ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Connects to the service socket, with the REQ handshake sent; -1 when
// the connection cannot be made. Async-signal-safe.
int raw_connect(bool nonblocking)
{
    int fd =
        socket(AF_UNIX, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, kSocketPath, std::strlen(kSocketPath));
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    const uint8_t req[8] = {0, 'S', 'P', 0, 0x00, 0x30, 0, 0};
    // A connection vantord refused may be closed already: no SIGPIPE.
    if (send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------- fixture

class VantordPromises : public ServiceTest
{
  protected:
    // vantord against a stand-in broker instead of mosquitto.
    void start_with(const StandInBroker::Options &options,
                    std::vector<std::string> args = {})
    {
        stand_in = std::make_unique<StandInBroker>(options);
        args.push_back("--broker-port=" + std::to_string(stand_in->port()));
        service = std::make_unique<Vantord>(args);
        ASSERT_TRUE(wait_connected(true)) << service->log();
    }

    // For allow lists that leave the test itself out: nobody here could
    // ask whether vantord is connected.
    void start_without_asking(std::vector<std::string> args)
    {
        broker = std::make_unique<Mosquitto>();
        args.push_back("--broker-port=" + std::to_string(broker->port()));
        service = std::make_unique<Vantord>(args);
    }

    pid_t pid()
    {
        return service->child().pid();
    }

    void flood_stalled_broker(int qos);

    std::unique_ptr<StandInBroker> stand_in;
};

// ---------------------------------------------------------------- hang-ups

// Peers that hang up with replies still owed to them: 30 connections that
// each write 300 publish requests and close without reading, and a REQ
// client process (req_hang_up) that sends 300 publishes on as many
// contexts and exits at once.
// Whatever vantord held for them is let go: after 2000 ordinary clients
// more, its descriptors and memory are where they were.
TEST_F(VantordPromises, HangUpsWithRepliesPendingLeaveNothingBehind)
{
    start();
    const Bytes payload_req[3] = {publish_request("hangup/0", 512, 0),
                                  publish_request("hangup/1", 512, 1),
                                  publish_request("hangup/2", 512, 2)};

    auto hang_ups = [&](uint32_t round) {
        std::vector<std::unique_ptr<Wire>> wires;
        for (uint32_t c = 0; c < 30; c++) {
            wires.push_back(std::make_unique<Wire>());
            Wire &w = *wires.back();
            ASSERT_TRUE(w.connected() && w.handshake()) << "connection " << c;
            Bytes batch;
            for (uint32_t i = 0; i < 300; i++)
                append_request(batch, round * 100000 + c * 1000 + i,
                               payload_req[i % 3]);
            ASSERT_TRUE(w.send(batch)) << "connection " << c;
        }
        wires.clear();

        TempDir dir;
        Child req;
        req.start({REQ_HANG_UP_PATH, "300"}, dir.file("req.log"));
        ASSERT_EQ(0, exit_code(req.wait()))
            << "the REQ client did not get its requests out";
        ASSERT_EQ(kStatus, status_within(milliseconds(10000)).type)
            << service->log();
    };
    // The clients that did not get their status; after the first such
    // one the rest are not tried, so this counts them too.
    auto clients = [](int n) {
        for (int i = 0; i < n; i++) {
            Client c(kServiceUrl, milliseconds(5000));
            if (c.status().type != kStatus)
                return n - i;
        }
        return 0;
    };

    // Descriptors are counted from the start; memory after one round and
    // some clients, so that the figure before includes what any run of
    // vantord keeps once it has seen such load.
    size_t fds_before = open_fds(pid());
    hang_ups(0);
    ASSERT_EQ(0, clients(100));
    // Replies owed to the first round are due within the broker's
    // confirmation time; the figures are taken once they have settled.
    std::this_thread::sleep_for(milliseconds(3000));
    long rss_before = rss_kb(pid());

    for (uint32_t round = 1; round <= 3; round++)
        hang_ups(round);
    RecordProperty("fds_after_hang_ups", int(open_fds(pid())));
    EXPECT_EQ(0, clients(2000));

    size_t fds_after = 0;
    long rss_after = 0;
    EXPECT_TRUE(eventually(
        [&] {
            fds_after = open_fds(pid());
            rss_after = rss_kb(pid());
            return fds_after <= fds_before + 20 &&
                   (!kMemoryIsOurs || rss_after * 10 <= rss_before * 12);
        },
        milliseconds(15000)))
        << "descriptors " << fds_before << " before, " << fds_after
        << " after; RSS " << rss_before << " KiB before, " << rss_after
        << " KiB after";
    RecordProperty("fds_before", int(fds_before));
    RecordProperty("fds_after", int(fds_after));
    RecordProperty("rss_before_kb", int(rss_before));
    RecordProperty("rss_after_kb", int(rss_after));
    EXPECT_EQ(kStatus, status_within(milliseconds(3000)).type);
}

// ---------------------------------------------------------------- burst

// 10,000 publications outstanding at once on one connection, the broker
// confirming, and a client that starts reading only a second after it
// started writing (as one busy elsewhere would): each publication gets
// exactly one reply, within 3 s of being sent. Replies that vantord
// cannot write at once wait for the client; none is dropped.
TEST_F(VantordPromises, BurstOfTenThousandGetsEveryReplyOnce)
{
    start();
    constexpr uint32_t kCount = 10000;
    constexpr uint32_t kChunk = 500;
    const Bytes reqs[3] = {publish_request("burst/0", 32, 0),
                           publish_request("burst/1", 32, 1),
                           publish_request("burst/2", 32, 2)};
    Wire w;
    ASSERT_TRUE(w.connected() && w.handshake());
    Collector collector(w, kCount, milliseconds(60000), milliseconds(1000));

    std::vector<Clock::time_point> sent(kCount);
    for (uint32_t first = 0; first < kCount; first += kChunk) {
        Bytes batch;
        for (uint32_t i = first; i < first + kChunk; i++)
            append_request(batch, i, reqs[i % 3]);
        ASSERT_TRUE(w.send(batch));
        auto now = Clock::now();
        for (uint32_t i = first; i < first + kChunk; i++)
            sent[i] = now;
    }
    // Every reply is due within 3 s of its request; a little more for
    // the ones that are only late.
    collector.finish_by(Clock::now() + seconds(6));
    const auto &got = collector.got();

    size_t missing = 0, twice = 0, late = 0, unexpected = 0;
    std::map<std::string, size_t> outcomes;
    milliseconds slowest{0};
    for (uint32_t i = 0; i < kCount; i++) {
        auto it = got.find(i);
        if (it == got.end()) {
            missing++;
            continue;
        }
        const Collector::Got &g = it->second;
        twice += g.count > 1;
        auto took = std::chrono::duration_cast<milliseconds>(g.at - sent[i]);
        slowest = std::max(slowest, took);
        late += took > milliseconds(3000);
        // Confirmed, or refused as unconfirmed or overloaded; never an
        // outcome that leaves the client guessing.
        bool ok = (g.reply.type == kPuback && g.reply.ack) ||
                  (g.reply.type == kError && g.reply.code == 3);
        unexpected += !ok;
        outcomes[g.reply.type == kPuback
                     ? "acknowledged"
                     : "code " + std::to_string(g.reply.code)]++;
    }
    for (const auto &kv : got)
        unexpected += kv.first >= kCount;
    EXPECT_EQ(0u, missing) << "of " << kCount << " publications";
    EXPECT_EQ(0u, twice);
    EXPECT_EQ(0u, late) << "slowest reply after " << slowest.count() << " ms";
    EXPECT_EQ(0u, unexpected);
    for (const auto &kv : outcomes)
        RecordProperty(kv.first, int(kv.second));
    RecordProperty("missing", int(missing));
    RecordProperty("slowest_ms", int(slowest.count()));
}

// ---------------------------------------------------------------- lengths

// Lengths declared and never sent cost the sender nothing but the bytes it
// really sent: 250 connections (within the 256 one user may have) each
// announcing a request of 1.1 MB (within --max-payload=2M) and sending 16
// bytes of it.
TEST_F(VantordPromises, DeclaredLengthsAreNotHeldInMemory)
{
    start({"--max-payload=2M"});
    constexpr int kConns = 250;
    constexpr uint64_t kDeclared = 1100000;
    long rss_before = rss_kb(pid());
    long data_before = status_kb(pid(), "VmData:");

    std::vector<std::unique_ptr<Wire>> wires;
    for (uint32_t c = 0; c < kConns; c++) {
        wires.push_back(std::make_unique<Wire>());
        Wire &w = *wires.back();
        ASSERT_TRUE(w.connected() && w.handshake()) << "connection " << c;
        Bytes start = request_header(c, kDeclared - 4);
        start.resize(start.size() + 12, 'x');
        ASSERT_TRUE(w.send(start)) << "connection " << c;
    }
    // Every connection is taken and vantord still answers; what it read
    // by then it has read. Then a while to let anything that was going to
    // grow do so.
    EXPECT_TRUE(eventually([&] { return open_fds(pid()) >= kConns; }))
        << open_fds(pid()) << " descriptors";
    EXPECT_EQ(kStatus, status_within(milliseconds(5000)).type);
    std::this_thread::sleep_for(milliseconds(2000));

    // Memory taken for a request is gone for everyone else even while
    // its pages are untouched (it counts against the machine's commit),
    // so both what vantord holds and what it has touched are measured.
    long peak = peak_rss_kb(pid());
    long data = status_kb(pid(), "VmData:");
    long rss_mb = (peak - rss_before) / 1024;
    long data_mb = (data - data_before) / 1024;
    if (kMemoryIsOurs) {
        EXPECT_LT(rss_mb, 30)
            << "RSS " << rss_before << " KiB before, peak " << peak
            << " KiB, with " << kConns << " requests of " << kDeclared
            << " bytes declared";
        EXPECT_LT(data_mb, 30)
            << "data " << data_before << " KiB before, " << data
            << " KiB, with " << kConns << " requests of " << kDeclared
            << " bytes declared";
    }
    RecordProperty("rss_growth_mb", int(rss_mb));
    RecordProperty("data_growth_mb", int(data_mb));
    wires.clear();
    EXPECT_EQ(kStatus, status_within(milliseconds(5000)).type);
}

// ---------------------------------------------------------------- hoarding

// One user holding as many connections as it can get leaves room for the
// others: vantord runs with the 1024 descriptors a service gets by default,
// and user 65534 opens 1015 connections and keeps them.
TEST_F(VantordPromises, HoardingUserLeavesRoomForOthers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    constexpr uid_t kHoarder = 65534;
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit service_limit = {std::min<rlim_t>(1024, saved.rlim_max),
                            saved.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &service_limit));
    start({"--socket-mode=0666"});
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));

    int done[2];
    ASSERT_EQ(0, pipe(done));
    OtherUser hoarder(
        kHoarder, kHoarder, {kHoarder},
        [&]() -> int {
            close(done[0]);
            // A full backlog makes a connect fail at once; the hoarder
            // keeps trying for a few seconds in all.
            int opened = 0;
            long patience_ms = 5000;
            for (int i = 0; i < 1015 && patience_ms > 0;) {
                int fd = raw_connect(true);
                if (fd < 0) {
                    nap_ms(10);
                    patience_ms -= 10;
                    continue;
                }
                opened++;
                i++;
            }
            uint8_t n[2] = {uint8_t(opened >> 8), uint8_t(opened)};
            (void)!write(done[1], n, 2);
            for (;;)
                pause();
        },
        4096);
    close(done[1]);
    pollfd p = {done[0], POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 60000)) << "the hoarder did not finish";
    uint8_t n[2] = {};
    ASSERT_EQ(2, read(done[0], n, 2));
    close(done[0]);
    RecordProperty("hoarded", (n[0] << 8) | n[1]);

    auto started = Clock::now();
    Reply r = status_within(milliseconds(3000));
    EXPECT_EQ(kStatus, r.type)
        << "no status within 3 s (" << nng_strerror(r.error)
        << ") while another user holds " << ((n[0] << 8) | n[1])
        << " connections; vantord has " << open_fds(pid())
        << " descriptors open";
    RecordProperty("status_ms", int(std::chrono::duration_cast<milliseconds>(
                                        Clock::now() - started)
                                        .count()));
    EXPECT_TRUE(eventually(
        [&] {
            return has_line_with(service->log(),
                                 {"refus", std::to_string(kHoarder)});
        },
        milliseconds(5000)))
        << service->log();
}

// ---------------------------------------------------------------- slow peers

// A peer that trickles a request at one byte a second, and one that sends
// half a handshake and nothing more, are both closed within 30 s, and
// their descriptors with them.
TEST_F(VantordPromises, SlowPeersAreClosed)
{
    start();
    size_t fds_before = open_fds(pid());

    Wire trickle;
    ASSERT_TRUE(trickle.connected() && trickle.handshake());
    Wire half;
    ASSERT_TRUE(half.connected());
    const uint8_t part[4] = {0, 'S', 'P', 0};
    ASSERT_TRUE(half.send(part, sizeof part));

    auto until = Clock::now() + seconds(30);
    Bytes request = request_header(1, 1000);
    request.resize(request.size() + 1000, 'x');
    std::atomic<bool> stop{false};
    std::thread dripping([&] {
        for (size_t i = 0; i < request.size() && !stop; i++) {
            if (!trickle.send(&request[i], 1))
                return;
            for (int t = 0; t < 10 && !stop; t++)
                std::this_thread::sleep_for(milliseconds(100));
        }
    });
    auto started = Clock::now();
    bool half_closed = half.closed_by(until);
    auto half_took = Clock::now() - started;
    bool trickle_closed = trickle.closed_by(until);
    auto trickle_took = Clock::now() - started;
    stop = true;
    dripping.join();

    auto secs = [](Clock::duration d) {
        return std::chrono::duration_cast<seconds>(d).count();
    };
    EXPECT_TRUE(half_closed)
        << "half a handshake still open after " << secs(half_took) << " s";
    EXPECT_TRUE(trickle_closed)
        << "one byte a second still open after " << secs(trickle_took) << " s";
    RecordProperty("half_handshake_s", int(secs(half_took)));
    RecordProperty("trickle_s", int(secs(trickle_took)));
    trickle.close();
    half.close();
    EXPECT_TRUE(eventually([&] { return open_fds(pid()) <= fds_before; },
                           milliseconds(5000)))
        << open_fds(pid()) << " descriptors, " << fds_before << " before";
}

// ---------------------------------------------------------------- stalled
// broker

// A broker that stops reading (mosquitto stopped with SIGSTOP after
// vantord connected) while 12,000 publications of 64 KiB come in, sent
// without waiting: vantord's memory stays within its outbox (16 MiB by
// default) and some slack, and what does not fit is refused with code 3,
// not acknowledged. Every request is answered.
void VantordPromises::flood_stalled_broker(int qos)
{
    constexpr uint32_t kCount = 12000;
    constexpr size_t kPayload = 64 * 1024;
    constexpr long kOutboxKb = 16 * 1024;
    start();
    Wire w;
    ASSERT_TRUE(w.connected() && w.handshake());
    broker->pause();
    long rss_before = rss_kb(pid());

    Collector collector(w, kCount, milliseconds(90000));
    const Bytes req =
        publish_request("stalled/" + std::to_string(qos), kPayload, qos);
    for (uint32_t i = 0; i < kCount; i++) {
        if (!w.send_request(i, req))
            break;
    }
    // Each is due within the broker's confirmation time once read.
    collector.finish_by(Clock::now() + seconds(10));
    const auto &got = collector.got();
    long peak = peak_rss_kb(pid());
    broker->resume();

    size_t acked = 0, refused = 0, other = 0, twice = 0;
    for (const auto &kv : got) {
        const Reply &r = kv.second.reply;
        twice += kv.second.count > 1;
        if (r.type == kPuback)
            acked++;
        else if (r.type == kError && r.code == 3)
            refused++;
        else
            other++;
    }
    long grown_mb = (peak - rss_before) / 1024;
    if (kMemoryIsOurs) {
        EXPECT_LT(peak - rss_before, kOutboxKb + 30 * 1024)
            << "RSS " << rss_before << " KiB before, peak " << peak << " KiB";
    }
    EXPECT_EQ(size_t(kCount), got.size()) << "requests answered";
    EXPECT_EQ(0u, twice);
    EXPECT_EQ(0u, other) << "answers neither acknowledged nor code 3";
    if (qos == 0) {
        // What vantord acknowledged it holds or has written to the
        // socket: beyond its outbox only the socket buffers, a few MiB.
        EXPECT_LE(acked * kPayload, size_t(kOutboxKb) * 1024 * 2)
            << acked << " of " << kCount << " acknowledged";
    } else {
        EXPECT_EQ(0u, acked) << "acknowledged while the broker is stopped";
    }
    RecordProperty("acknowledged", int(acked));
    RecordProperty("refused", int(refused));
    RecordProperty("rss_growth_mb", int(grown_mb));
}

TEST_F(VantordPromises, OutboxStaysBoundedWithAStalledBrokerQos0)
{
    flood_stalled_broker(0);
}

TEST_F(VantordPromises, OutboxStaysBoundedWithAStalledBrokerQos1)
{
    flood_stalled_broker(1);
}

// ---------------------------------------------------------------- late puback

// A qos 1 publication the broker sits on is answered with code 3; its
// acknowledgement, when it finally comes, must not confirm anything else.
// After more than 65,535 publications (so that every packet id has come
// round) the stand-in hands over the held acknowledgement at the moment
// another publication with the held id would be waiting: no publication
// may be acknowledged that the broker did not receive and acknowledge.
TEST_F(VantordPromises, LateAcknowledgementConfirmsNothingElse)
{
    StandInBroker::Options options;
    options.ignore_topic = "held";
    start_with(options);

    Client client;
    Reply held = client.publish("held", {'h'}, 1);
    EXPECT_EQ(kError, held.type);
    EXPECT_EQ(3, held.code) << held.text;
    ASSERT_TRUE(eventually([&] { return stand_in->held() == 1; }));

    // 66,000 qos 1 (so that the broker's acknowledgements count the ids
    // used), then 2,000 qos 0, each on its own topic, with at most 100
    // outstanding at a time.
    constexpr uint32_t kQos1 = 66000;
    constexpr uint32_t kCount = kQos1 + 2000;
    constexpr uint32_t kWindow = 100;
    Wire w;
    ASSERT_TRUE(w.connected() && w.handshake());

    // The held id is handed over once every other id has been used (the
    // broker acknowledged 65,534 publications), or as soon as the held
    // one is seen again, while the publication that reused it waits for
    // its acknowledgement; at the end of the flood at the latest.
    std::atomic<bool> flooding{true};
    std::atomic<int> released{0};
    std::thread watcher([&] {
        eventually(
            [&] {
                return !flooding || stand_in->reused_ids() > 0 ||
                       stand_in->acknowledged_count() >= 65534;
            },
            milliseconds(90000));
        released = stand_in->release_held();
    });

    std::vector<Reply> replies(kCount);
    std::vector<int> answers(kCount, 0);
    uint32_t next = 0, done = 0, stray = 0;
    auto flood_started = Clock::now();
    double cpu_before = cpu_seconds(pid());
    auto until = Clock::now() + seconds(60);
    Frame f;
    while (done < kCount) {
        Bytes batch;
        while (next < kCount && next - done < kWindow) {
            int qos = next < kQos1 ? 1 : 0;
            append_request(batch, next,
                           frame(pubmsg("flood/" + std::to_string(next), {'f'},
                                        qos, false),
                                 kPublish));
            next++;
        }
        if ((!batch.empty() && !w.send(batch)) || !w.next(&f, until))
            break;
        uint32_t id = f.id() & 0x7fffffffu;
        if (id >= kCount) {
            stray++;
            continue;
        }
        replies[id] = f.reply();
        answers[id]++;
        done++;
    }
    flooding = false;
    watcher.join();
    RecordProperty("flood_ms", int(std::chrono::duration_cast<milliseconds>(
                                       Clock::now() - flood_started)
                                       .count()));
    RecordProperty("flood_cpu_ms",
                   int((cpu_seconds(pid()) - cpu_before) * 1000));
    EXPECT_EQ(0u, stray) << "replies to requests never sent";
    // Else the test did not show what it is for: the session the held id
    // belonged to ended before its acknowledgement could come.
    EXPECT_EQ(1, released.load()) << service->log();
    EXPECT_EQ(kCount, done) << "publications answered";
    RecordProperty("reused_ids", stand_in->reused_ids());
    RecordProperty("released", released.load());

    // A few more after the late acknowledgement, which must not confirm
    // any of them either.
    for (int i = 0; i < 50; i++) {
        Reply r = client.publish("after/" + std::to_string(i), {'a'}, 1);
        EXPECT_TRUE(r.type == kPuback || r.type == kError) << i;
        if (r.type == kPuback && r.ack) {
            std::vector<std::string> acked = stand_in->acknowledged();
            EXPECT_NE(std::find(acked.begin(), acked.end(),
                                "after/" + std::to_string(i)),
                      acked.end())
                << "after/" << i << " acknowledged, never by the broker";
        }
    }

    // Acknowledged at qos 0 means written out: the stand-in has those
    // once it has read that far.
    auto false_acks_now = [&](std::string *first) {
        std::vector<std::string> list = stand_in->acknowledged();
        std::set<std::string> acked(list.begin(), list.end());
        list = stand_in->topics();
        std::set<std::string> got(list.begin(), list.end());
        size_t n = 0;
        for (uint32_t i = 0; i < kCount; i++) {
            if (replies[i].type != kPuback || !replies[i].ack)
                continue;
            std::string topic = "flood/" + std::to_string(i);
            bool confirmed =
                i < kQos1 ? acked.count(topic) != 0 : got.count(topic) != 0;
            if (!confirmed && n++ == 0)
                *first = topic;
        }
        return n;
    };
    std::string first_false;
    size_t false_acks = 0;
    eventually([&] { return (false_acks = false_acks_now(&first_false)) == 0; },
               milliseconds(3000));
    size_t unanswered = 0;
    for (uint32_t i = 0; i < kCount; i++)
        unanswered += answers[i] != 1;
    EXPECT_EQ(0u, unanswered);
    EXPECT_EQ(0u, false_acks)
        << "acknowledged without the broker's acknowledgement, first "
        << first_false << "; the stand-in saw " << stand_in->reused_ids()
        << " packet ids reused while held";
    RecordProperty("false_acks", int(false_acks));
}

// ---------------------------------------------------------------- hang-up

// A broker that hangs up on one topic (as a broker refusing it by ACL may
// do, MQTT 3.1.1 having no other way to say no) costs that publication and
// a reconnect, not the connection for good: the next 60 are published.
TEST_F(VantordPromises, HangUpOnOneTopicCostsOnlyThatPublication)
{
    StandInBroker::Options options;
    options.hang_up_on_topic = "forbidden";
    start_with(options);

    Client client;
    Reply forbidden = client.publish("forbidden", {'x'}, 1);
    EXPECT_FALSE(forbidden.type == kPuback && forbidden.ack)
        << "acknowledged a publication the broker hung up on";
    EXPECT_TRUE(wait_connected(true, milliseconds(35000))) << service->log();

    int acked = 0, received = 0;
    for (int i = 0; i < 60; i++) {
        std::string topic = "allowed/" + std::to_string(i);
        Reply r = client.publish(topic, {'o'}, 1);
        if (r.type != kPuback || !r.ack)
            continue;
        acked++;
        std::vector<std::string> got = stand_in->acknowledged();
        received += std::find(got.begin(), got.end(), topic) != got.end();
    }
    EXPECT_GE(acked, 55) << service->log();
    EXPECT_GE(received, 55);
    EXPECT_LE(stand_in->connections(), 3)
        << "connections to the broker for one refused topic";
    EXPECT_TRUE(eventually(
        [&] { return service->log().find("forbidden") != std::string::npos; },
        milliseconds(5000)))
        << service->log();
    RecordProperty("connections", stand_in->connections());
    RecordProperty("acknowledged", acked);
}

// ---------------------------------------------------------------- tls

// TLS to a broker that has stopped: vantord waits for it without burning
// CPU (under 5 % of a core over 5 s), says why it cannot connect, and is
// connected again within 35 s of the broker's return.
TEST_F(VantordPromises, TlsToAStoppedBrokerIsWaitedForQuietly)
{
    TestCerts certs;
    certs.make_ca("ca");
    certs.sign("server", "ca");
    certs.sign("client", "ca");
    start({"--cafile=" + certs.file("ca.pem"),
           "--certfile=" + certs.file("client.pem"),
           "--keyfile=" + certs.file("client.key")},
          "cafile " + certs.file("ca.pem") + "\ncertfile " +
              certs.file("server.pem") + "\nkeyfile " +
              certs.file("server.key") + "\nrequire_certificate true\n");
    size_t log_before = service->log().size();

    broker->stop();
    ASSERT_TRUE(wait_connected(false, milliseconds(10000))) << service->log();
    double cpu_before = cpu_seconds(pid());
    std::this_thread::sleep_for(seconds(5));
    double used = cpu_seconds(pid()) - cpu_before;
    EXPECT_LT(used, 0.25) << "CPU seconds in 5 s without a broker";
    RecordProperty("cpu_ms_in_5s", int(used * 1000));

    EXPECT_TRUE(eventually(
        [&] {
            return contains_nocase(service->log().substr(log_before),
                                   "refused");
        },
        milliseconds(5000)))
        << service->log();

    broker->start();
    auto back = Clock::now();
    EXPECT_TRUE(wait_connected(true, milliseconds(35000))) << service->log();
    RecordProperty("reconnect_ms", int(std::chrono::duration_cast<milliseconds>(
                                           Clock::now() - back)
                                           .count()));
    Reply r = Client().publish("tls/back", {'b'}, 1);
    EXPECT_EQ(kPuback, r.type) << r.text;
}

// ---------------------------------------------------------------- access

// An allow list that is given and names nobody is a mistake, not "allow
// everybody": vantord does not start.
TEST_F(VantordPromises, EmptyAllowListStopsTheStart)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string key_file;
    };
    const Case cases[] = {
        {"--allow-uid=", {"--allow-uid="}, ""},
        {"--allow-gid=", {"--allow-gid="}, ""},
        {"allow-uid= in the key file", {}, "[vantord]\nallow-uid=\n"},
        {"allow-gid= in the key file", {}, "[vantord]\nallow-gid=\n"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::vector<std::string> args = c.args;
        if (!c.key_file.empty())
            args.push_back("--config=" + dir.write("vantord.conf", c.key_file));
        Child vantord;
        vantord.start(vantord_argv(args, dir), dir.file("vantord.log"));
        EXPECT_EQ(2, exit_code(vantord.wait(milliseconds(10000))))
            << c.name << ": " << read_file(dir.file("vantord.log"));
    }
}

// A peer on neither list learns so at once: an error reply with code 4
// (which the library reports as VANTOR_REJECTED) within 1 s, rather than
// a closed connection that its REQ socket retries until it times out.
TEST_F(VantordPromises, PeerNotAllowedGetsAnErrorReply)
{
    start_without_asking({"--allow-uid=" + std::to_string(getuid() + 1)});
    auto started = Clock::now();
    Reply r = status_within(milliseconds(1000));
    auto took =
        std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    EXPECT_EQ(kError, r.type)
        << "after " << took.count() << " ms: " << nng_strerror(r.error);
    EXPECT_EQ(4, r.code) << r.text;
}

// A user with a group allowed by --allow-gid among its supplementary
// groups (in /etc/group) may connect, not only one whose primary group it
// is.
TEST_F(VantordPromises, AllowGidCoversSupplementaryGroups)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    // A group with a member that exists, is not root and has another
    // primary group.
    uid_t uid = 0;
    gid_t primary = 0, group = 0;
    std::vector<gid_t> groups;
    std::string who;
    setgrent();
    while (group == 0) {
        struct group *gr = getgrent();
        if (gr == nullptr)
            break;
        for (char **m = gr->gr_mem; m != nullptr && *m != nullptr; m++) {
            struct passwd *pw = getpwnam(*m);
            if (pw == nullptr || pw->pw_uid == 0 || pw->pw_gid == gr->gr_gid)
                continue;
            uid = pw->pw_uid;
            primary = pw->pw_gid;
            group = gr->gr_gid;
            who = std::string(*m) + " in " + gr->gr_name;
            break;
        }
    }
    endgrent();
    if (group == 0)
        GTEST_SKIP() << "no user in /etc/group with a supplementary group";
    int n = 64;
    groups.resize(size_t(n));
    struct passwd *pw = getpwuid(uid);
    ASSERT_NE(nullptr, pw);
    ASSERT_GE(getgrouplist(pw->pw_name, primary, groups.data(), &n), 0);
    groups.resize(size_t(n));

    start_without_asking(
        {"--allow-gid=" + std::to_string(group), "--socket-mode=0666"});

    // The child asks for the status: 0 when it got one, 1 for another
    // reply, 2 for a closed connection or no reply.
    OtherUser peer(uid, primary, groups, []() -> int {
        int fd = raw_connect(false);
        if (fd < 0)
            return 3;
        const uint8_t req[] = {1, 0, 0, 0, 0, 0, 0, 0, 6, 0x80, 0, 0, 1, 0, 3};
        if (send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req)
            return 2;
        // The REP handshake (8), then the reply: flag, length, id, body
        // ending in the type.
        uint8_t in[512];
        size_t have = 0;
        for (;;) {
            if (have >= 17) {
                uint64_t len = 0;
                for (int i = 9; i <= 16; i++)
                    len = (len << 8) | in[i];
                if (len >= 6 && len <= sizeof in - 17 && have >= 17 + len)
                    return in[17 + len - 1] == 3 && in[17 + len - 2] == 0 ? 0
                                                                          : 1;
            }
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0 || have == sizeof in)
                return 2;
            ssize_t r = read(fd, in + have, sizeof in - have);
            if (r <= 0)
                return 2;
            have += static_cast<size_t>(r);
        }
    });
    EXPECT_EQ(0, peer.wait(milliseconds(10000)))
        << who << " (uid " << uid << ", group " << group << ")\n"
        << service->log();
}

// A /run/vantord that someone other than vantord's user owns, or that
// everybody may write, could have its socket replaced under vantord's
// clients: vantord refuses to serve there and says why.
TEST_F(VantordPromises, UnsafeRunDirectoryStopsTheStart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand /run/vantord to another user";
    struct Case {
        const char *name;
        uid_t owner;
        mode_t mode;
    };
    const Case cases[] = {
        {"owned by uid 65534", 65534, 0755},
        {"mode 0777", 0, 0777},
    };
    // What an earlier vantord of this process may have left.
    unlink(kSocketPath);
    rmdir("/run/vantord");
    for (const Case &c : cases) {
        ASSERT_EQ(0, mkdir("/run/vantord", 0755)) << std::strerror(errno);
        ASSERT_EQ(0, chown("/run/vantord", c.owner, 0));
        ASSERT_EQ(0, chmod("/run/vantord", c.mode));
        TempDir dir;
        Child vantord;
        vantord.start(vantord_argv({}, dir), dir.file("vantord.log"));
        int code = exit_code(vantord.wait(milliseconds(10000)));
        std::string log = read_file(dir.file("vantord.log"));
        EXPECT_GT(code, 0) << c.name << ": " << log;
        EXPECT_NE(std::string::npos, log.find("/run/vantord"))
            << c.name << ": " << log;
        vantord.signal(SIGKILL);
        vantord.wait();
        unlink(kSocketPath);
        ASSERT_EQ(0, rmdir("/run/vantord")) << std::strerror(errno);
    }
}

// A second vantord started while one serves leaves the first alone.
TEST_F(VantordPromises, LiveServiceIsNotReplaced)
{
    start();
    TempDir dir;
    Child second;
    second.start(
        vantord_argv({"--broker-port=" + std::to_string(broker->port())}, dir),
        dir.file("vantord.log"));
    int code = exit_code(second.wait(milliseconds(10000)));
    EXPECT_GT(code, 0) << read_file(dir.file("vantord.log"));
    Reply r = status_within(milliseconds(3000));
    EXPECT_EQ(kStatus, r.type);
    EXPECT_TRUE(r.flag1);
    Reply p = Client().publish("still/first", {'1'}, 1);
    EXPECT_EQ(kPuback, p.type) << p.text;
}

// ---------------------------------------------------------------- hops

// A request that passed through devices carries their hops in front of its
// id; it is answered, and the reply carries the whole backtrace back.
TEST_F(VantordPromises, RequestsWithHopsAreAnsweredAlongTheirBacktrace)
{
    start();
    Wire w;
    ASSERT_TRUE(w.connected() && w.handshake());
    std::map<uint32_t, std::vector<uint32_t>> sent; // by request id
    for (uint32_t n = 1; n <= 7; n++) {
        std::vector<uint32_t> hops;
        for (uint32_t h = 0; h < n; h++)
            hops.push_back(0x100 * n + h);
        // Odd counts ask for the status, even ones publish.
        Bytes message =
            n % 2 == 0 ? publish_request("hops/x", 4, 1) : status_request();
        ASSERT_TRUE(w.send_request(n, message, hops));
        hops.push_back(n | 0x80000000u);
        sent[n] = hops;
    }
    std::map<uint32_t, Frame> got;
    Frame f;
    auto until = Clock::now() + seconds(5);
    while (got.size() < sent.size() && w.next(&f, until))
        got[f.id() & 0x7fffffffu] = f;
    for (const auto &kv : sent) {
        uint32_t n = kv.first;
        auto it = got.find(n);
        if (it == got.end()) {
            ADD_FAILURE() << n << " hops: no reply";
            continue;
        }
        EXPECT_EQ(kv.second, it->second.backtrace) << n << " hops";
        Reply r = it->second.reply();
        EXPECT_EQ(n % 2 == 0 ? kPuback : kStatus, r.type) << n << " hops";
    }
}

// The same through a real nng device: a REQ client dials a raw REP socket,
// and a raw REQ socket passes its requests on to vantord.
TEST_F(VantordPromises, RequestsThroughAnNngDeviceAreAnswered)
{
    start();
    TempDir dir;
    std::string front_url = "ipc://" + dir.file("front.sock");
    nng_socket front, back;
    ASSERT_EQ(0, nng_rep0_open_raw(&front));
    ASSERT_EQ(0, nng_req0_open_raw(&back));
    ASSERT_EQ(0, nng_listen(front, front_url.c_str(), nullptr, 0));
    ASSERT_EQ(0, nng_dial(back, kServiceUrl, nullptr, 0));
    std::thread device([&] { nng_device(front, back); });

    {
        Client client(front_url, milliseconds(5000));
        Reply s = client.status();
        EXPECT_EQ(kStatus, s.type) << nng_strerror(s.error);
        Reply p = client.publish("device/x", {'d'}, 1);
        EXPECT_EQ(kPuback, p.type) << nng_strerror(p.error);
    }
    nng_close(front);
    nng_close(back);
    device.join();
}

} // namespace
} // namespace vt
