// BrokerSession on a real loop against a real mosquitto, and against
// stand-ins where a broker must misbehave: one that hangs up right after
// accepting us, one that never answers, one that stops reading.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "broker_session.h"
#include "config.h"
#include "harness.h"
#include "log.h"
#include "loop.h"
#include "stand_in_broker.h"

#ifndef OPENSSL_PATH
#define OPENSSL_PATH "/usr/bin/openssl"
#endif
#ifndef MOSQUITTO_PASSWD_PATH
#define MOSQUITTO_PASSWD_PATH "/usr/bin/mosquitto_passwd"
#endif

namespace vt
{
namespace
{

using vantord::BrokerSession;
using vantord::SessionLimits;
using Steady = std::chrono::steady_clock;
using std::chrono::duration;

double seconds_since(Steady::time_point t)
{
    return duration<double>(Steady::now() - t).count();
}

// What the outbox would hear, with when (real time) each up and down came.
class Recorder final : public vantord::SessionEvents
{
  public:
    void session_up(const SessionLimits &limits) override
    {
        ups.push_back(limits);
        up_at.push_back(Steady::now());
        if (on_up)
            on_up(limits);
    }
    void session_published(uint16_t mid, int reason) override
    {
        depth++;
        max_depth = std::max(max_depth, depth);
        published.emplace_back(mid, reason);
        if (on_published)
            on_published(mid, reason);
        depth--;
    }
    void session_down(bool hung_up) override
    {
        downs++;
        hung_ups += hung_up ? 1 : 0;
        downs_inside += depth > 0;
        down_at.push_back(Steady::now());
    }
    std::string oldest_unconfirmed_topic() const override
    {
        return oldest;
    }

    std::vector<SessionLimits> ups;
    std::vector<Steady::time_point> up_at;
    std::vector<std::pair<uint16_t, int>> published;
    int downs = 0;
    int hung_ups = 0;     // of those, ended by the broker
    int downs_inside = 0; // of those, told inside session_published
    std::vector<Steady::time_point> down_at;
    std::string oldest;
    int depth = 0;
    int max_depth = 0;
    std::function<void(const SessionLimits &)> on_up;
    std::function<void(uint16_t, int)> on_published;
};

// vantord's log lines, with when each was written.
class LogLines
{
  public:
    LogLines()
    {
        vantord::log_set_sink(&LogLines::sink, this);
    }
    ~LogLines()
    {
        vantord::log_set_sink(nullptr, nullptr);
    }

    size_t count(const std::string &part) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const auto &l : lines_)
            n += l.second.find(part) != std::string::npos;
        return n;
    }
    // The first line holding part, or empty.
    std::string find(const std::string &part) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto &l : lines_)
            if (l.second.find(part) != std::string::npos)
                return l.second;
        return "";
    }
    Steady::time_point when(const std::string &part) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto &l : lines_)
            if (l.second.find(part) != std::string::npos)
                return l.first;
        return {};
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }
    std::string all() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::string s;
        for (const auto &l : lines_)
            s += l.second + "\n";
        return s;
    }

  private:
    static void sink(vantord::Level, const char *text, void *self)
    {
        auto *l = static_cast<LogLines *>(self);
        std::lock_guard<std::mutex> lock(l->mu_);
        l->lines_.emplace_back(Steady::now(), text);
    }

    mutable std::mutex mu_;
    std::vector<std::pair<Steady::time_point, std::string>> lines_;
};

size_t thread_count()
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
        n += e.is_directory();
    return n;
}

double process_cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) +
           static_cast<double>(ts.tv_nsec) / 1e9;
}

StandInBroker::Options stand_in(const std::string &hang_up_on_topic,
                                const std::string &ignore_topic)
{
    StandInBroker::Options o;
    o.hang_up_on_topic = hang_up_on_topic;
    o.ignore_topic = ignore_topic;
    return o;
}

int listen_socket(int *port, int backlog = 16)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        throw std::runtime_error("cannot listen");
    *port = ntohs(sa.sin_port);
    return fd;
}

// A peer that takes connections and records what each sends: it answers
// the CONNECT with CONNACK 0, or (connack false) answers nothing at all,
// not even a TLS hello; with read false it stops reading once it has
// answered, so that the client's writes back up; with hang_up it closes
// each connection as soon as it has taken it. With slow_connect its
// accept queue is full for the first 300 ms: the kernel drops the first
// SYN, and a connect begun then is still pending a second later.
class RawPeer
{
  public:
    struct Options {
        bool connack = true;
        bool read = true;
        bool slow_connect = false;
        bool hang_up = false;
    };

    explicit RawPeer(Options options) : options_(options)
    {
        listen_fd_ = listen_socket(&port_, options.slow_connect ? 0 : 16);
        if (pipe2(wake_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        if (options.slow_connect) {
            filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(static_cast<uint16_t>(port_));
            if (connect(filler_, reinterpret_cast<sockaddr *>(&sa),
                        sizeof sa) != 0)
                throw std::runtime_error("cannot fill the accept queue");
        }
        thread_ = std::thread([this] { run(); });
    }
    ~RawPeer()
    {
        char b = 1;
        (void)!write(wake_[1], &b, 1);
        thread_.join();
        for (Conn &c : conns_)
            close(c.fd);
        close(listen_fd_);
        if (filler_ >= 0)
            close(filler_);
        close(wake_[0]);
        close(wake_[1]);
    }

    int port() const
    {
        return port_;
    }
    int connections() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<int>(conns_.size());
    }
    Steady::time_point accepted_at(size_t i) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return conns_.at(i).at;
    }
    std::vector<uint8_t> received(size_t i) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return conns_.at(i).in;
    }
    // What came after the CONNECT, and whether the client closed.
    std::vector<uint8_t> after_connect(size_t i) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        const Conn &c = conns_.at(i);
        if (c.connect_len == 0)
            return {};
        return {c.in.begin() + static_cast<long>(c.connect_len), c.in.end()};
    }
    bool closed_by_client(size_t i) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return conns_.at(i).eof;
    }

  private:
    struct Conn {
        int fd;
        Steady::time_point at;
        std::vector<uint8_t> in;
        size_t connect_len = 0; // once the CONNECT is in
        bool answered = false;
        bool eof = false;
    };

    void run()
    {
        if (options_.slow_connect) {
            pollfd pf = {wake_[0], POLLIN, 0};
            if (poll(&pf, 1, 300) != 0)
                return;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                close(fd); // the filler: not one of ours
        }
        for (;;) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0},
                                       {listen_fd_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(mu_);
                for (Conn &c : conns_) {
                    bool reading = !c.eof && (options_.read || !c.answered);
                    fds.push_back({reading ? c.fd : -1, POLLIN, 0});
                }
            }
            if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
                return;
            if (fds[0].revents != 0)
                return;
            std::lock_guard<std::mutex> lock(mu_);
            if (fds[1].revents & POLLIN) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    if (!options_.read) {
                        int small = 4096;
                        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small,
                                   sizeof small);
                    }
                    conns_.push_back({fd, Steady::now(), {}});
                    if (options_.hang_up) {
                        shutdown(fd, SHUT_RDWR);
                        conns_.back().eof = true;
                    }
                }
            }
            for (size_t i = 2; i < fds.size(); i++) {
                if (fds[i].revents == 0)
                    continue;
                Conn &c = conns_[i - 2];
                uint8_t buf[65536];
                ssize_t n = read(c.fd, buf, sizeof buf);
                if (n <= 0) {
                    c.eof = true;
                    continue;
                }
                c.in.insert(c.in.end(), buf, buf + n);
                take_connect(c);
            }
        }
    }

    void take_connect(Conn &c)
    {
        if (c.connect_len != 0 || c.in.size() < 2 || c.in[0] != 0x10)
            return;
        size_t len = 0;
        size_t i = 1;
        for (int shift = 0; i < c.in.size() && i <= 4; shift += 7) {
            len |= static_cast<size_t>(c.in[i] & 0x7f) << shift;
            if ((c.in[i++] & 0x80) == 0)
                break;
        }
        if (c.in.size() < i + len)
            return;
        c.connect_len = i + len;
        if (options_.connack) {
            const uint8_t ack[4] = {0x20, 2, 0, 0};
            (void)!send(c.fd, ack, sizeof ack, MSG_NOSIGNAL);
            c.answered = true;
        }
    }

    Options options_;
    int listen_fd_ = -1;
    int filler_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    mutable std::mutex mu_;
    std::vector<Conn> conns_;
    std::thread thread_; // last
};

// A CA, and a server certificate for 127.0.0.1 signed by it; and another
// CA that signed nothing.
class Certs : public TestCerts
{
  public:
    Certs()
    {
        make_ca("ca");
        make_ca("other");
        sign("server", "ca");
    }
    std::string ca() const
    {
        return file("ca.pem");
    }
    std::string broker_conf() const
    {
        return "cafile " + ca() + "\ncertfile " + file("server.pem") +
               "\nkeyfile " + file("server.key") + "\n";
    }
};

class BrokerSessionTest : public ::testing::Test
{
  protected:
    BrokerSessionTest()
    {
        mosquitto_lib_init();
        std::signal(SIGPIPE, SIG_IGN);
    }
    ~BrokerSessionTest() override
    {
        session.reset();
        mosquitto_lib_cleanup();
    }

    void start(int port)
    {
        config.broker_port = port;
        session = std::make_unique<BrokerSession>(loop, config, events, stats);
        ASSERT_TRUE(session->start()) << logs.all();
    }

    // Turns the loop until cond holds; false once bound has passed.
    bool turn_until(const std::function<bool()> &cond,
                    milliseconds bound = kLongWait)
    {
        auto until = Steady::now() + bound;
        while (!cond()) {
            if (Steady::now() > until)
                return false;
            loop.turn(milliseconds(50));
        }
        return true;
    }

    // The share of one CPU the whole process used while the loop turned
    // for d.
    double cpu_share_over(milliseconds d)
    {
        double cpu = process_cpu_seconds();
        auto t0 = Steady::now();
        turn_until([] { return false; }, d);
        return (process_cpu_seconds() - cpu) / seconds_since(t0);
    }

    int publish(const std::string &topic, int qos, int *mid,
                const std::string &payload = "p")
    {
        return session->publish(topic.c_str(), payload.data(), payload.size(),
                                qos, false, 0, std::string(), mid);
    }

    // Declared first: the session logs until it is gone.
    LogLines logs;
    vantord::Loop loop;
    // For a case that moves the loop's clock on: how far ahead it is.
    std::atomic<long long> ahead_ms{0};
    std::unique_ptr<vantord::Loop> fake_loop;
    vantord::Config config;
    Recorder events;
    vantord::Stats stats;
    std::unique_ptr<BrokerSession> session;
};

// ---------------------------------------------------------------- phases

// Every way the phase may change is allowed, and a sample of what would be
// a fault is not: an attempt or a retry after stop(), a second session_up,
// a session up without its CONNACK, a DISCONNECT without a session.
TEST(BrokerSessionPhases, OnlyTheTransitionsOfTheDiagramAreAllowed)
{
    using P = BrokerSession::Phase;
    struct Step {
        P from;
        P to;
        bool allowed;
    };
    const Step steps[] = {
        {P::idle, P::resolving, true},
        {P::waiting, P::resolving, true},
        {P::resolving, P::tcp, true},
        {P::tcp, P::tls, true},
        {P::tcp, P::connack, true},
        {P::tls, P::connack, true},
        {P::connack, P::up, true},
        {P::resolving, P::waiting, true},
        {P::tcp, P::waiting, true},
        {P::tls, P::waiting, true},
        {P::connack, P::waiting, true},
        {P::up, P::waiting, true},
        {P::up, P::stopping, true},
        {P::stopping, P::stopped, true},
        {P::idle, P::stopped, true},
        {P::waiting, P::stopped, true},
        {P::resolving, P::stopped, true},
        {P::tcp, P::stopped, true},
        {P::tls, P::stopped, true},
        {P::connack, P::stopped, true},

        {P::stopped, P::resolving, false},
        {P::stopped, P::waiting, false},
        {P::stopped, P::stopped, false},
        {P::stopping, P::waiting, false},
        {P::stopping, P::up, false},
        {P::up, P::up, false},
        {P::up, P::stopped, false}, // without writing the DISCONNECT
        {P::waiting, P::waiting, false},
        {P::waiting, P::up, false},
        {P::resolving, P::up, false},
        {P::tcp, P::up, false},
        {P::tls, P::up, false},
        {P::resolving, P::connack, false},
        {P::connack, P::stopping, false},
        {P::idle, P::waiting, false},
        {P::up, P::idle, false},
    };
    for (const Step &s : steps)
        EXPECT_EQ(BrokerSession::allowed(s.from, s.to), s.allowed)
            << BrokerSession::name(s.from) << " -> "
            << BrokerSession::name(s.to);
}

// ---------------------------------------------------------------- sessions

struct ProtocolCase {
    const char *name;
    bool mqtt5;
    const char *broker_conf;
    int config_max_qos;
    size_t config_max_inflight;
    size_t window;
    int max_qos;
    bool qos2_refused; // by libmosquitto, after the broker's CONNACK
};

void PrintTo(const ProtocolCase &c, std::ostream *os)
{
    *os << c.name;
}

class BrokerSessionProtocol : public BrokerSessionTest,
                              public ::testing::WithParamInterface<ProtocolCase>
{
};

TEST_P(BrokerSessionProtocol, ReportsTheLimitsAndEveryPublicationUnderItsId)
{
    const ProtocolCase &c = GetParam();
    Mosquitto broker(c.broker_conf);
    Subscriber sub(broker.port(), "t/#");
    config.mqtt5 = c.mqtt5;
    config.max_qos = c.config_max_qos;
    config.max_inflight = c.config_max_inflight;
    size_t threads = thread_count();
    start(broker.port());
    ASSERT_TRUE(turn_until([&] { return session->up(); })) << logs.all();

    ASSERT_EQ(events.ups.size(), 1u);
    EXPECT_EQ(events.ups[0].window, c.window);
    EXPECT_EQ(events.ups[0].max_qos, c.max_qos);
    EXPECT_EQ(logs.count("connected to the MQTT broker at 127.0.0.1:" +
                         std::to_string(broker.port()) + " (MQTT " +
                         (c.mqtt5 ? "5)" : "3.1.1)")),
              1u)
        << logs.all();
    EXPECT_EQ(thread_count(), threads + 1) << "the connector alone";

    // Every qos the session takes, twice, interleaved: the ids count every
    // publish whatever its qos, from 1 in this fresh session.
    EXPECT_EQ(session->next_mid(), 1);
    std::vector<int> mids;
    std::vector<std::string> topics;
    for (int round = 0; round < 2; round++) {
        for (int qos = 0; qos <= c.max_qos; qos++) {
            uint16_t predicted = session->next_mid();
            int mid = -1;
            std::string topic =
                "t/" + std::to_string(round) + "/" + std::to_string(qos);
            ASSERT_EQ(publish(topic, qos, &mid), MOSQ_ERR_SUCCESS);
            EXPECT_EQ(mid, predicted) << topic;
            mids.push_back(mid);
            topics.push_back(topic);
        }
        // Refused before an id is taken: the prediction must not move.
        uint16_t before = session->next_mid();
        int mid = -1;
        EXPECT_EQ(publish("t/#", 0, &mid), MOSQ_ERR_INVAL);
        if (c.qos2_refused) {
            EXPECT_EQ(publish("t/x", 2, &mid), MOSQ_ERR_QOS_NOT_SUPPORTED);
        }
        // Properties that do not decode (a damaged store row): over MQTT
        // 5 refused before an id is taken (over 3.1.1 they are not read).
        if (c.mqtt5) {
            EXPECT_EQ(session->publish("t/p", "p", 1, 0, false, 0,
                                       std::string(1, '\x7f'), &mid),
                      MOSQ_ERR_MALFORMED_PACKET);
        }
        EXPECT_EQ(session->next_mid(), before);
    }
    for (size_t i = 0; i < mids.size(); i++)
        EXPECT_EQ(mids[i], static_cast<int>(i + 1));

    ASSERT_TRUE(turn_until([&] {
        return events.published.size() >= mids.size();
    })) << logs.all();
    std::vector<int> confirmed;
    for (const auto &p : events.published) {
        confirmed.push_back(p.first);
        EXPECT_EQ(p.second, 0) << "mid " << p.first;
    }
    std::sort(confirmed.begin(), confirmed.end());
    EXPECT_EQ(confirmed, mids);

    // And the broker had them all.
    std::vector<std::string> delivered;
    for (const Message &m : sub.wait_for(mids.size()))
        delivered.push_back(m.topic);
    std::sort(delivered.begin(), delivered.end());
    std::sort(topics.begin(), topics.end());
    EXPECT_EQ(delivered, topics);
    EXPECT_EQ(events.downs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, BrokerSessionProtocol,
    ::testing::Values(
        // 3.1.1 has no way to say: vantord's own settings.
        ProtocolCase{"v311", false, "max_inflight_messages 5\n", 2, 7, 7, 2,
                     false},
        ProtocolCase{"v311_max_qos", false, "", 1, 20, 20, 1, false},
        // MQTT 5: the broker's receive maximum and maximum qos, and
        // 65535 when it announces no receive maximum.
        ProtocolCase{"v5_announced", true,
                     "max_inflight_messages 5\nmax_qos 1\n", 2, 7, 5, 1, true},
        ProtocolCase{"v5_config_lower", true, "max_qos 1\n", 0, 7, 20, 0, true},
        ProtocolCase{"v5_defaults", true, "", 2, 7, 20, 2, false},
        ProtocolCase{"v5_unlimited", true, "max_inflight_messages 0\n", 2, 7,
                     65535, 2, false}),
    [](const ::testing::TestParamInfo<ProtocolCase> &i) {
        return std::string(i.param.name);
    });

class BrokerSessionRefusals : public BrokerSessionTest,
                              public ::testing::WithParamInterface<bool>
{
};

// A broker that does not let us publish on a topic says so over MQTT 5, in
// the PUBACK of qos 1 and already in the PUBREC of qos 2; over 3.1.1 it
// acknowledges as if all were well.
TEST_P(BrokerSessionRefusals, ReasonCodesReachTheEvents)
{
    bool mqtt5 = GetParam();
    TempDir dir;
    std::string acl = dir.write("acl", "topic readwrite ok/#\n");
    Mosquitto broker("acl_file " + acl + "\n");
    config.mqtt5 = mqtt5;
    start(broker.port());
    ASSERT_TRUE(turn_until([&] { return session->up(); })) << logs.all();

    std::map<int, std::string> by_mid;
    for (const char *topic : {"no/1", "ok/1"}) {
        for (int qos : {1, 2}) {
            int mid = 0;
            ASSERT_EQ(publish(topic, qos, &mid), MOSQ_ERR_SUCCESS);
            by_mid[mid] = std::string(topic) + " qos " + std::to_string(qos);
        }
    }
    ASSERT_TRUE(turn_until([&] { return events.published.size() >= 4; }));
    turn_until([] { return false; }, milliseconds(300)); // nothing more
    ASSERT_EQ(events.published.size(), 4u);
    for (const auto &p : events.published) {
        const std::string &what = by_mid[p.first];
        if (!mqtt5)
            EXPECT_EQ(p.second, 0) << what;
        else if (what.rfind("no/", 0) == 0)
            EXPECT_EQ(p.second, 0x87) << what; // not authorized
        else
            EXPECT_LT(p.second, 0x80) << what; // 0x10: nobody subscribed
    }
    EXPECT_TRUE(session->up()) << "a refused publication ends nothing";
}

INSTANTIATE_TEST_SUITE_P(Protocols, BrokerSessionRefusals,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "v5" : "v311";
                         });

struct LoginCase {
    const char *name;
    bool mqtt5;
    const char *username;
    const char *password; // nullptr: none
    const char *refusal;  // nullptr: accepted
};

void PrintTo(const LoginCase &c, std::ostream *os)
{
    *os << c.name;
}

class BrokerSessionLogin : public BrokerSessionTest,
                           public ::testing::WithParamInterface<LoginCase>
{
};

TEST_P(BrokerSessionLogin, CredentialsGoWithEveryAttemptAndARefusalIsToldOnce)
{
    const LoginCase &c = GetParam();
    TempDir dir;
    std::string passwords = dir.file("passwords");
    Child tool;
    tool.start({MOSQUITTO_PASSWD_PATH, "-c", "-b", passwords, "u", "secret"},
               dir.file("passwd.log"));
    ASSERT_EQ(exit_code(tool.wait()), 0) << read_file(dir.file("passwd.log"));
    Mosquitto broker("allow_anonymous false\npassword_file " + passwords +
                     "\n");
    config.mqtt5 = c.mqtt5;
    config.username = c.username;
    config.has_password = c.password != nullptr;
    if (c.password != nullptr)
        config.password = c.password;
    start(broker.port());

    if (c.refusal == nullptr) {
        ASSERT_TRUE(turn_until([&] { return session->up(); })) << logs.all();
        // A second session logs in again: a fresh client each time.
        session->restart("testing");
        ASSERT_TRUE(turn_until([&] { return events.ups.size() == 2; }))
            << logs.all();
        EXPECT_EQ(logs.count("cannot connect"), 0u) << logs.all();
        EXPECT_EQ(stats.broker.refused_login, "");
        return;
    }
    // Attempts at 0, 0.5 and 1.5 s.
    turn_until([] { return false; }, milliseconds(1800));
    EXPECT_TRUE(events.ups.empty());
    EXPECT_EQ(logs.count("cannot connect"), 1u) << logs.all();
    EXPECT_EQ(logs.count(std::string("the broker refused the connection: ") +
                         c.refusal + ";"),
              1u)
        << logs.all();
    // In the few words vantor-pub and vantor-status show, MQTT 3.1.1 and 5
    // alike.
    EXPECT_EQ(stats.broker.refused_login, "not authorised");
}

INSTANTIATE_TEST_SUITE_P(
    Logins, BrokerSessionLogin,
    ::testing::Values(
        LoginCase{"v311_anonymous", false, "", nullptr,
                  "Connection Refused: not authorised"},
        LoginCase{"v5_anonymous", true, "", nullptr, "Not authorized"},
        LoginCase{"v311_wrong_password", false, "u", "wrong",
                  "Connection Refused: not authorised"},
        LoginCase{"v5_wrong_password", true, "u", "wrong", "Not authorized"},
        LoginCase{"v311_password", false, "u", "secret", nullptr},
        LoginCase{"v5_password", true, "u", "secret", nullptr}),
    [](const ::testing::TestParamInfo<LoginCase> &i) {
        return std::string(i.param.name);
    });

// libmosquitto counts 1 ... 65535 and then 1 again, never 0.
TEST_F(BrokerSessionTest, MessageIdsWrapPastZeroAsLibmosquittosDo)
{
    StandInBroker broker({});
    start(broker.port());
    ASSERT_TRUE(turn_until([&] { return session->up(); })) << logs.all();
    int mid = 0;
    for (int i = 1; i <= 65535; i++) {
        ASSERT_EQ(publish("w", 0, &mid, ""), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(mid, i);
        // Keeps the socket drained now and then.
        if (i % 4096 == 0)
            loop.turn(milliseconds(0));
    }
    EXPECT_EQ(session->next_mid(), 1);
    ASSERT_EQ(publish("w", 1, &mid), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mid, 1);
    EXPECT_EQ(session->next_mid(), 2);
    ASSERT_TRUE(turn_until([&] {
        return !events.published.empty() &&
               events.published.back() == std::make_pair(uint16_t(1), 0) &&
               events.published.size() == 65536;
    })) << events.published.size();
}

// The state topic's publications are vantord's own: online takes the
// session's first id, ahead of whatever the outbox hands over, and its
// confirmation is never told to the events; stop() publishes offline
// before the DISCONNECT and waits for its PUBACK, and no longer than
// kStopBound for a broker that sits on it.
TEST_F(BrokerSessionTest, TheStateGoesFirstAndLastAndIsKeptFromTheEvents)
{
    config.state_to = "dev/state";
    for (bool acknowledges : {true, false}) {
        SCOPED_TRACE(acknowledges ? "acknowledged" : "never acknowledged");
        events = Recorder();
        StandInBroker::Options o;
        if (!acknowledges)
            o.ignore_topic = "dev/state";
        StandInBroker broker(o);
        start(broker.port());
        ASSERT_TRUE(turn_until([&] { return session->up(); })) << logs.all();
        int mid = 0;
        ASSERT_EQ(publish("t", 1, &mid), MOSQ_ERR_SUCCESS);
        EXPECT_EQ(mid, 2);
        ASSERT_TRUE(turn_until([&] { return !events.published.empty(); }));
        turn_until([] { return false; }, milliseconds(200)); // nothing more
        EXPECT_EQ(events.published,
                  (std::vector<std::pair<uint16_t, int>>{{2, 0}}));

        bool done = false;
        auto t0 = Steady::now();
        session->stop([&] { done = true; });
        ASSERT_TRUE(turn_until([&] { return done; }));
        double took = seconds_since(t0);
        double bound = duration<double>(BrokerSession::kStopBound).count();
        if (acknowledges)
            EXPECT_LT(took, bound * 0.8) << "the PUBACK ends the wait";
        else
            EXPECT_GE(took, bound * 0.9) << "a DISCONNECT without the PUBACK";
        EXPECT_LT(took, bound * 2);
        EXPECT_EQ(broker.topics(),
                  (std::vector<std::string>{"dev/state", "t", "dev/state"}));
        session.reset();
    }
}

// The outbox hands over the next publication from inside the event that
// made room for it: that must not nest one call inside the next.
TEST_F(BrokerSessionTest, PublishesFromInsideTheEventsDoNotNest)
{
    StandInBroker broker({});
    start(broker.port());
    ASSERT_TRUE(turn_until([&] { return session->up(); })) << logs.all();

    // The events of the chain all come from inside the first publish():
    // the ids are known beforehand, as the outbox knows them.
    constexpr int kChain = 20000; // publications
    int sent = 0;
    std::vector<int> mids;
    auto next = [&] {
        mids.push_back(session->next_mid());
        sent++;
        int mid = 0;
        ASSERT_EQ(publish("chain", 0, &mid), MOSQ_ERR_SUCCESS);
    };
    events.on_published = [&](uint16_t, int) {
        if (sent < kChain)
            next();
    };
    next();
    ASSERT_TRUE(turn_until([&] {
        return static_cast<int>(events.published.size()) == kChain;
    })) << events.published.size();
    EXPECT_EQ(events.max_depth, 1);
    for (size_t i = 0; i < events.published.size(); i++)
        ASSERT_EQ(events.published[i].first, mids[i]) << i;
}

// A broker that exits with our publications unread resets the
// connection; the acknowledgements it wrote before are read first, in the
// same call that then meets the reset and closes the socket. They are
// told before the session ends, and the outbox answers from inside them
// by handing over the next publication: the session, whose connection is
// gone, must refuse it rather than end itself inside that publish (which
// once made the outbox use a publication session_down had freed).
TEST_F(BrokerSessionTest, AcknowledgementsReadBeforeAResetFindTheSessionDown)
{
    StandInBroker::Options o;
    o.reset_on_topic = "reset";
    StandInBroker broker(o);
    start(broker.port());
    ASSERT_TRUE(turn_until([&] { return session->up(); })) << logs.all();

    // Written at once, with the loop still: the broker's answers and its
    // reset are all waiting when the loop next reads.
    constexpr int kAcked = 3;
    int mid = 0;
    for (int i = 0; i < kAcked; i++)
        ASSERT_EQ(publish("t", 1, &mid), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(publish("reset", 1, &mid), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(eventually([&] { return broker.topics().size() == 4; }));

    std::vector<bool> up_inside;
    std::vector<int> rc_inside;
    events.on_published = [&](uint16_t, int) {
        up_inside.push_back(session->up());
        int m = 0;
        rc_inside.push_back(publish("next", 1, &m));
    };
    ASSERT_TRUE(turn_until([&] { return events.downs == 1; })) << logs.all();
    events.on_published = nullptr;

    EXPECT_EQ(events.downs_inside, 0) << "the session ended inside publish";
    EXPECT_EQ(events.hung_ups, 1) << "a reset is the broker's";
    // Each told with the connection already gone: all came from the one
    // read that met the reset.
    ASSERT_EQ(events.published.size(), size_t(kAcked));
    for (size_t i = 0; i < size_t(kAcked); i++) {
        EXPECT_EQ(events.published[i].first, i + 1);
        EXPECT_FALSE(up_inside[i]) << i;
        EXPECT_EQ(rc_inside[i], MOSQ_ERR_NO_CONN) << i;
    }
    EXPECT_EQ(logs.count("lost the connection to the MQTT broker"), 1u)
        << logs.all();

    // And the next session comes as after any loss.
    ASSERT_TRUE(turn_until([&] { return events.ups.size() == 2; }))
        << logs.all();
    EXPECT_EQ(session->next_mid(), 1);
    EXPECT_EQ(publish("after", 1, &mid), MOSQ_ERR_SUCCESS);
}

// ---------------------------------------------------------------- outages

class BrokerSessionOutage : public BrokerSessionTest,
                            public ::testing::WithParamInterface<bool>
{
};

TEST_P(BrokerSessionOutage, DownOnceIdleWhileAwayUpAgainAfterTheRestart)
{
    bool tls = GetParam();
    std::unique_ptr<Certs> certs;
    if (tls) {
        certs = std::make_unique<Certs>();
        config.cafile = certs->ca();
    }
    Mosquitto broker(tls ? certs->broker_conf() : "");
    start(broker.port());
    ASSERT_TRUE(turn_until([&] { return session->up(); })) << logs.all();
    size_t threads = thread_count(); // with the connector
    int mid = 0;
    ASSERT_EQ(publish("before", 1, &mid), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(turn_until([&] { return events.published.size() == 1; }));

    broker.stop();
    ASSERT_TRUE(turn_until([&] { return events.downs == 1; })) << logs.all();
    EXPECT_EQ(events.hung_ups, 1) << "a broker that exits hangs up";
    EXPECT_FALSE(session->up());
    EXPECT_EQ(publish("while/down", 0, &mid), MOSQ_ERR_NO_CONN);

    // Attempts at 0.5, 1.5 and 3.5 s are refused; none of that may spin.
    double share = cpu_share_over(milliseconds(3000));
    EXPECT_LT(share, 0.05) << "CPU share while the broker is away";
    EXPECT_EQ(thread_count(), threads) << "no thread per attempt";
    EXPECT_EQ(logs.count("lost the connection to the MQTT broker"), 1u)
        << logs.all();
    // The real reason, once for the series, even over TLS.
    EXPECT_EQ(logs.count("cannot connect"), 1u) << logs.all();
    EXPECT_NE(logs.find("cannot connect").find("Connection refused"),
              std::string::npos)
        << logs.all();
    // Every failed attempt is the latest failure, also those not logged.
    EXPECT_FALSE(stats.broker.connected);
    EXPECT_EQ(stats.broker.losses, 1u);
    EXPECT_EQ(stats.broker.last_failure,
              "cannot connect to the MQTT broker at 127.0.0.1:" +
                  std::to_string(broker.port()) + ": Connection refused");
    EXPECT_GT(stats.broker.last_failure_at, stats.broker.since);

    broker.start();
    auto restarted = Steady::now();
    ASSERT_TRUE(
        turn_until([&] { return events.ups.size() == 2; }, milliseconds(20000)))
        << logs.all();
    // At most the back-off then pending: 4 s.
    EXPECT_LT(seconds_since(restarted), 5.0);
    EXPECT_EQ(events.downs, 1);
    EXPECT_EQ(session->next_mid(), 1) << "a fresh session";
    EXPECT_TRUE(stats.broker.connected);
    EXPECT_EQ(stats.broker.connects, 2u);
    EXPECT_EQ(stats.broker.losses, 1u);
    ASSERT_EQ(publish("after", 1, &mid), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mid, 1);
    ASSERT_TRUE(turn_until([&] { return events.published.size() == 2; }));
    EXPECT_EQ(events.published.back(), std::make_pair(uint16_t(1), 0));
}

INSTANTIATE_TEST_SUITE_P(Transports, BrokerSessionOutage,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "tls" : "plain";
                         });

struct SilenceCase {
    const char *name;
    bool tls;
    // The TCP connect is still pending when mosquitto_connect_async
    // returns: libmosquitto's first TLS write then fails with EAGAIN,
    // which leaves its want_write set through the whole handshake.
    bool slow_connect;
};

void PrintTo(const SilenceCase &c, std::ostream *os)
{
    *os << c.name;
}

class BrokerSessionSilence : public BrokerSessionTest,
                             public ::testing::WithParamInterface<SilenceCase>
{
};

// A listener that takes the connection and then says nothing, neither a
// CONNACK nor a TLS hello.
TEST_P(BrokerSessionSilence, AnAttemptEndsAtItsDeadlineWithoutSpinning)
{
    const SilenceCase &c = GetParam();
    std::unique_ptr<Certs> certs;
    if (c.tls) {
        certs = std::make_unique<Certs>();
        config.cafile = certs->ca();
    }
    RawPeer peer({false, true, c.slow_connect});
    auto started = Steady::now();
    start(peer.port());

    const std::string what = c.tls
                                 ? "the TLS handshake did not finish within 5 s"
                                 : "sent no CONNACK within 5 s";
    double cpu = process_cpu_seconds();
    ASSERT_TRUE(
        turn_until([&] { return logs.count(what) == 1; }, milliseconds(8000)))
        << logs.all();
    double share = (process_cpu_seconds() - cpu) / seconds_since(started);
    EXPECT_LT(share, 0.05) << "CPU share while waiting";
    double at = duration<double>(logs.when(what) - started).count();
    EXPECT_GT(at, 4.9);
    EXPECT_LT(at, 6.0);
    EXPECT_EQ(logs.count("cannot connect to the MQTT broker at 127.0.0.1:" +
                         std::to_string(peer.port()) + ": "),
              1u)
        << logs.all();
    EXPECT_TRUE(events.ups.empty());
    ASSERT_GE(peer.connections(), 1);
    if (c.slow_connect) {
        double first = duration<double>(peer.accepted_at(0) - started).count();
        EXPECT_GT(first, 0.9) << "the first SYN was not dropped";
    }
    // It did send what it had: a CONNECT, or a TLS hello.
    std::vector<uint8_t> got = peer.received(0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], c.tls ? 0x16 : 0x10);

    // The given-up attempt is closed, and the next comes after 0.5 s.
    ASSERT_TRUE(turn_until([&] { return peer.connections() == 2; },
                           milliseconds(3000)));
    EXPECT_TRUE(turn_until([&] { return peer.closed_by_client(0); },
                           milliseconds(1000)));
    double second = duration<double>(peer.accepted_at(1) - started).count();
    EXPECT_GT(second, 5.4);
    EXPECT_LT(second, 6.5);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, BrokerSessionSilence,
    ::testing::Values(SilenceCase{"plain", false, false},
                      SilenceCase{"plain_slow_connect", false, true},
                      SilenceCase{"tls", true, false},
                      SilenceCase{"tls_slow_connect", true, true}),
    [](const ::testing::TestParamInfo<SilenceCase> &i) {
        return std::string(i.param.name);
    });

TEST_F(BrokerSessionTest, AnUntrustedBrokerIsToldOnceWithOpenSslsReason)
{
    Certs certs;
    Mosquitto broker(certs.broker_conf());
    config.cafile = certs.file("other.pem");
    start(broker.port());
    // Attempts at 0, 0.5 and 1.5 s.
    turn_until([] { return false; }, milliseconds(2000));
    EXPECT_TRUE(events.ups.empty());
    EXPECT_EQ(logs.count("cannot connect"), 1u) << logs.all();
    EXPECT_NE(logs.find("cannot connect").find("certificate verify failed"),
              std::string::npos)
        << logs.all();
}

// mosquitto stopped with SIGSTOP: the connection stays, the answers stop.
TEST_F(BrokerSessionTest, AStalledBrokerIsLeftAfterTheKeepalive)
{
    Mosquitto broker;
    config.keepalive = 5;
    start(broker.port());
    ASSERT_TRUE(turn_until([&] { return session->up(); })) << logs.all();
    broker.pause();
    auto paused = Steady::now();
    // A PINGREQ after 5 s, the end after 5 s more without its PINGRESP
    // (about 10 s). libmosquitto counts whole seconds and the session
    // calls its check once a second, so each step may take 5 + 1 + 1 s:
    // down within 14 s at most, and the bound leaves 2 s for a slow turn.
    ASSERT_TRUE(
        turn_until([&] { return events.downs == 1; }, milliseconds(16000)))
        << logs.all();
    EXPECT_GT(seconds_since(paused), 8.0);
    EXPECT_NE(logs.find("lost the connection").find("keepalive"),
              std::string::npos)
        << logs.all();
    EXPECT_EQ(events.hung_ups, 0) << "a silent broker is not a hang-up";
    broker.resume();
    EXPECT_TRUE(
        turn_until([&] { return events.ups.size() == 2; }, milliseconds(20000)))
        << logs.all();
}

// A process a test stops (the broker above, vantord elsewhere) stays
// stopped when the process group the test runs in is orphaned: when the
// shell that started ctest in the background exits, say. The kernel sends
// an orphaned group that holds a stopped process SIGHUP and SIGCONT, which
// let the paused broker above answer the PINGREQs. Here a process leads a
// group of its own, its child starts and stops a Child, and the leader's
// exit orphans the group.
TEST(ChildTest, AStoppedChildStaysStoppedWhenTheTestsGroupIsOrphaned)
{
    auto state = [](pid_t pid) {
        std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t at = s.rfind(')');
        return at == std::string::npos || at + 2 >= s.size() ? '?' : s[at + 2];
    };
    int report[2];
    int hold[2];
    int go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        setpgid(0, 0);
        if (fork() == 0) {
            close(report[0]);
            close(hold[1]);
            close(go[0]);
            close(go[1]);
            std::signal(SIGHUP, SIG_IGN);
            Child child;
            child.start({"/bin/sleep", "30"}, "/dev/null");
            pid_t pid = child.pid();
            std::string comm = "/proc/" + std::to_string(pid) + "/comm";
            eventually([&] { return read_file(comm) == "sleep\n"; });
            child.signal(SIGSTOP);
            (void)!write(report[1], &pid, sizeof pid);
            char c;
            (void)!read(hold[0], &c, 1); // until the test is done
            _exit(0);
        }
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1); // until the Child is stopped
        _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    close(go[0]);
    pid_t pid = -1;
    ASSERT_EQ(read(report[0], &pid, sizeof pid),
              static_cast<ssize_t>(sizeof pid));
    close(report[0]);
    ASSERT_TRUE(eventually([&] { return state(pid) == 'T'; }));
    // The leader is gone: its group is orphaned, with our Child in it
    // unless the Child has a group of its own.
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(leader, &status, 0), leader);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(state(pid), 'T') << "the stopped child was resumed";
    close(hold[1]); // the Child's parent ends, and the Child with it
    EXPECT_TRUE(eventually([&] { return state(pid) != 'T'; }));
}

// ---------------------------------------------------------------- back-off

// The broker takes us and then hangs up on the publication that the outbox
// sends first in every session: that publication's doing, not the
// broker's, so the back-off does not grow.
TEST_F(BrokerSessionTest, QuickHangUpsOnOnePublicationNameItAndKeepTheBackOff)
{
    StandInBroker broker(stand_in("a/b", ""));
    events.oldest = "a/b";
    events.on_up = [&](const SessionLimits &) {
        int mid = 0;
        EXPECT_EQ(publish("a/b", 1, &mid), MOSQ_ERR_SUCCESS);
    };
    start(broker.port());
    ASSERT_TRUE(
        turn_until([&] { return events.ups.size() == 4; }, milliseconds(15000)))
        << logs.all();
    ASSERT_TRUE(turn_until([&] { return events.downs == 4; })) << logs.all();
    EXPECT_EQ(events.hung_ups, 4);

    // Each session ends before the next begins, 0.5 s after it each time.
    for (size_t i = 0; i + 1 < events.ups.size(); i++) {
        double gap =
            duration<double>(events.up_at[i + 1] - events.down_at[i]).count();
        EXPECT_GT(gap, 0.45) << "after session " << i;
        EXPECT_LT(gap, 0.9) << "after session " << i;
    }
    EXPECT_EQ(logs.count("closed the connection"), 4u) << logs.all();
    std::string line = logs.find("closed the connection");
    EXPECT_NE(line.find("after accepting it"), std::string::npos) << line;
    EXPECT_NE(line.find("while a publication to 'a/b' was unconfirmed: it "
                        "may refuse that publication (a topic it does not "
                        "allow, or a packet over its size limit)"),
              std::string::npos)
        << line;
    EXPECT_EQ(logs.count("connected to the MQTT broker"), 4u);
    EXPECT_EQ(logs.count("cannot connect"), 0u);
    // The failure's text is what the log line says before its retry.
    EXPECT_EQ(stats.broker.connects, 4u);
    EXPECT_EQ(stats.broker.losses, 4u);
    const std::string &last = stats.broker.last_failure;
    EXPECT_EQ(last.rfind("the MQTT broker at 127.0.0.1:" +
                             std::to_string(broker.port()) +
                             " closed the connection ",
                         0),
              0u)
        << last;
    EXPECT_EQ(line.substr(line.find(" s after accepting it")),
              last.substr(last.find(" s after accepting it")) +
                  line.substr(line.find("; reconnecting in")))
        << line;
}

// A session that stayed up 10 s starts the back-off over; the loop's clock
// is moved on instead of waiting.
TEST_F(BrokerSessionTest, ASessionUpTenSecondsStartsTheBackOffOver)
{
    fake_loop = std::make_unique<vantord::Loop>([this] {
        return vantord::Clock::now() + milliseconds(ahead_ms.load());
    });
    vantord::Loop &fake = *fake_loop;
    // The hang-ups are not put down to a publication (no unconfirmed one
    // is named), so short sessions count against the broker.
    StandInBroker broker(stand_in("x", ""));
    config.broker_port = broker.port();
    session = std::make_unique<BrokerSession>(fake, config, events, stats);
    events.on_up = [&](const SessionLimits &) {
        if (events.ups.size() == 3)
            ahead_ms += 10000;
        int mid = 0;
        EXPECT_EQ(publish("x", 0, &mid), MOSQ_ERR_SUCCESS);
    };
    ASSERT_TRUE(session->start());
    auto until = Steady::now() + milliseconds(15000);
    while (events.ups.size() < 4 && Steady::now() < until)
        fake.turn(milliseconds(50));
    ASSERT_EQ(events.ups.size(), 4u) << logs.all();

    double second =
        duration<double>(events.up_at[2] - events.down_at[1]).count();
    double third =
        duration<double>(events.up_at[3] - events.down_at[2]).count();
    EXPECT_GT(second, 0.95) << "doubled after a short session";
    EXPECT_LT(third, 0.9) << "0.5 s again after a stable one";
    EXPECT_EQ(logs.count("lost the connection"), 3u) << logs.all();
}

// Short sessions that end on the broker's side double the wait up to
// max-backoff and no further.
TEST_F(BrokerSessionTest, TheBackOffStopsAtMaxBackoff)
{
    StandInBroker broker(stand_in("x", ""));
    config.max_backoff = 1;
    events.on_up = [&](const SessionLimits &) {
        int mid = 0;
        EXPECT_EQ(publish("x", 0, &mid), MOSQ_ERR_SUCCESS);
    };
    start(broker.port());
    ASSERT_TRUE(
        turn_until([&] { return events.ups.size() == 5; }, milliseconds(15000)))
        << logs.all();
    const double expected[] = {0.5, 1, 1, 1};
    for (size_t i = 0; i < 4; i++) {
        double gap =
            duration<double>(events.up_at[i + 1] - events.down_at[i]).count();
        EXPECT_GT(gap, expected[i] - 0.05) << "after session " << i;
        EXPECT_LT(gap, expected[i] + 0.4) << "after session " << i;
    }
    EXPECT_EQ(logs.count("; reconnecting in 1 s"), 3u) << logs.all();
}

// ---------------------------------------------------------------- the list

// A port of 127.0.0.1 where nothing listens: a connect is refused at once.
int refusing_port()
{
    int port = 0;
    close(listen_socket(&port));
    return port;
}

struct PolicyCase {
    const char *name;
    bool round_robin;
    std::string order; // the broker of each session, a or b
};

void PrintTo(const PolicyCase &c, std::ostream *os)
{
    *os << c.name;
}

class BrokerSessionList : public BrokerSessionTest,
                          public ::testing::WithParamInterface<PolicyCase>
{
};

// The list is [nothing listening, a, b], and a and b hang up on the
// publication each session sends first. The refusing entry is passed over
// without a wait; after each loss failover walks from the first entry
// again and so keeps to a, round-robin goes on with the next entry.
TEST_P(BrokerSessionList, EachLossGoesWhereThePolicySays)
{
    const PolicyCase &c = GetParam();
    StandInBroker a(stand_in("x", "")), b(stand_in("x", ""));
    int dead = refusing_port();
    auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
    config.brokers = {
        {"127.0.0.1", dead}, {"127.0.0.1", a.port()}, {"127.0.0.1", b.port()}};
    config.round_robin = c.round_robin;
    events.oldest = "x"; // keeps the back-off at 0.5 s
    std::string order;
    events.on_up = [&](const SessionLimits &) {
        const std::string &in_use = stats.broker.address;
        order += in_use == at(a.port())   ? 'a'
                 : in_use == at(b.port()) ? 'b'
                                          : '?';
        int mid = 0;
        EXPECT_EQ(publish("x", 1, &mid), MOSQ_ERR_SUCCESS);
    };
    start(0);
    ASSERT_TRUE(turn_until([&] { return order.size() == c.order.size(); },
                           milliseconds(15000)))
        << logs.all();
    EXPECT_EQ(order, c.order) << logs.all();
    for (size_t i = 0; i + 1 < events.ups.size(); i++) {
        double gap =
            duration<double>(events.up_at[i + 1] - events.down_at[i]).count();
        EXPECT_LT(gap, 0.9) << "after session " << i << "\n" << logs.all();
    }
    // The refusal is logged once on the way to each session on a (it
    // comes first), with what is next.
    auto on_a =
        static_cast<size_t>(std::count(order.begin(), order.end(), 'a'));
    EXPECT_EQ(logs.count("cannot connect to the MQTT broker at " + at(dead) +
                         ": Connection refused; trying the MQTT broker at " +
                         at(a.port()) + " next"),
              on_a)
        << logs.all();
    EXPECT_EQ(logs.count("connected to the MQTT broker at " + at(a.port()) +
                         " (MQTT 3.1.1)"),
              on_a);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, BrokerSessionList,
    ::testing::Values(PolicyCase{"failover", false, "aaaa"},
                      PolicyCase{"round_robin", true, "abab"}),
    [](const ::testing::TestParamInfo<PolicyCase> &i) {
        return std::string(i.param.name);
    });

// Whether /run is the tmpfs of scripts/run-isolated.sh: then this process
// has a mount namespace of its own, and may mount over /etc/hosts.
bool in_private_namespace()
{
    std::string mounts = read_file("/proc/self/mountinfo");
    size_t at = 0;
    while ((at = mounts.find(" /run ", at)) != std::string::npos) {
        size_t end = mounts.find('\n', at);
        if (mounts.substr(at, end - at).find(" vantor-test ") !=
            std::string::npos)
            return true;
        at = end;
    }
    return false;
}

// /etc/hosts replaced by text for as long as it lives (a bind mount in
// this process's own mount namespace).
class HostsFile
{
  public:
    explicit HostsFile(const std::string &text)
    {
        path_ = dir_.write("hosts", text);
        mounted_ =
            mount(path_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    }
    ~HostsFile()
    {
        if (mounted_)
            umount2("/etc/hosts", MNT_DETACH);
    }
    bool mounted() const
    {
        return mounted_;
    }

  private:
    TempDir dir_;
    std::string path_;
    bool mounted_ = false;
};

// The first address of the name as getaddrinfo gives it, as a number.
std::string first_address(const char *name)
{
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0)
        return "";
    char text[NI_MAXHOST] = "";
    getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0,
                NI_NUMERICHOST);
    freeaddrinfo(res);
    return text;
}

// A name with two addresses: on the first, something takes the connection
// and never answers; the broker is on the second. After the first one's
// deadline the second is dialled, and the session is up there (dialling
// the name would reach the first address again and again).
TEST_F(BrokerSessionTest, EveryAddressOfANameIsTriedInTurn)
{
    if (!in_private_namespace())
        GTEST_SKIP() << "needs a mount namespace of its own to change "
                        "/etc/hosts (run through scripts/run-isolated.sh)";
    StandInBroker::Options o;
    o.address = 0x7f000002; // all of 127/8 is the loopback
    StandInBroker broker(o);
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(broker.port()));
    if (bind(silent, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(silent, 16) != 0) {
        close(silent);
        GTEST_SKIP() << "127.0.0.1:" << broker.port()
                     << " is taken: " << std::strerror(errno);
    }
    // getaddrinfo puts the address sharing the longer prefix with the
    // source address (127.0.0.1) first.
    HostsFile hosts("127.0.0.2 vantor-two.test\n127.0.0.1 vantor-two.test\n");
    ASSERT_TRUE(hosts.mounted()) << std::strerror(errno);
    if (first_address("vantor-two.test") != "127.0.0.1") {
        close(silent);
        GTEST_SKIP() << "getaddrinfo gives 127.0.0.2 first here";
    }

    config.brokers = {{"vantor-two.test", broker.port()}};
    auto t0 = Steady::now();
    start(0);
    ASSERT_TRUE(
        turn_until([&] { return events.ups.size() == 1; },
                   BrokerSession::kConnectDeadline + milliseconds(5000)))
        << logs.all();
    double took = seconds_since(t0);
    close(silent);
    EXPECT_GT(took, 4.9);
    EXPECT_LT(took, 6.5) << logs.all();
    std::string at = "vantor-two.test:" + std::to_string(broker.port());
    EXPECT_EQ(logs.count("cannot connect to the MQTT broker at " + at +
                         " (127.0.0.1): the broker accepted the connection "
                         "but sent no CONNACK within 5 s; trying its next "
                         "address"),
              1u)
        << logs.all();
    EXPECT_EQ(logs.count("connected to the MQTT broker at " + at +
                         " (127.0.0.2, MQTT 3.1.1)"),
              1u)
        << logs.all();
    EXPECT_EQ(stats.broker.address, at + " (127.0.0.2)");
}

// ---------------------------------------------------------------- hints

// A broker that answers a qos 2 publication with PUBACK breaks the
// protocol in libmosquitto's eyes, and every session ends so: the hint
// that names max-qos comes once.
TEST_F(BrokerSessionTest, AQos2AnsweredWithPubackGetsItsHintOnce)
{
    StandInBroker::Options o;
    o.puback_qos2 = true;
    StandInBroker broker(o);
    events.on_up = [&](const SessionLimits &) {
        int mid = 0;
        EXPECT_EQ(publish("q2", 2, &mid), MOSQ_ERR_SUCCESS);
    };
    start(broker.port());
    ASSERT_TRUE(
        turn_until([&] { return events.downs == 3; }, milliseconds(15000)))
        << logs.all();
    EXPECT_EQ(logs.count("protocol error"), 3u) << logs.all();
    EXPECT_EQ(logs.count("hint: "), 1u) << logs.all();
    EXPECT_EQ(logs.count("answers qos 2 with a PUBACK (as RabbitMQ 3.10 "
                         "does) ends every session so, and max-qos=1"),
              1u)
        << logs.all();
}

// A broker that hangs up on the CONNECT: over MQTT 5 the hint that it may
// not speak it, once; over MQTT 3.1.1 none.
TEST_F(BrokerSessionTest, AHangUpOnAnMqtt5ConnectGetsItsHintOnce)
{
    for (bool mqtt5 : {true, false}) {
        SCOPED_TRACE(mqtt5 ? "MQTT 5" : "MQTT 3.1.1");
        session.reset();
        logs.clear();
        RawPeer::Options o;
        o.hang_up = true;
        RawPeer peer(o);
        config.mqtt5 = mqtt5;
        start(peer.port());
        ASSERT_TRUE(turn_until([&] { return peer.connections() >= 3; },
                               milliseconds(15000)))
            << logs.all();
        EXPECT_EQ(logs.count("hint: "), mqtt5 ? 1u : 0u) << logs.all();
        EXPECT_EQ(logs.count("closed the connection after an MQTT 5 CONNECT "
                             "without answering it; a broker that does not "
                             "speak MQTT 5 does so (mqtt-version=3.1.1"),
                  mqtt5 ? 1u : 0u)
            << logs.all();
        session.reset();
    }
}

// ---------------------------------------------------------------- restart

TEST_F(BrokerSessionTest, RestartEndsTheSessionAndTheNextResendsNothing)
{
    StandInBroker broker(stand_in("", "held"));
    start(broker.port());
    ASSERT_TRUE(turn_until([&] { return session->up(); })) << logs.all();
    int held = 0;
    int acked = 0;
    ASSERT_EQ(publish("held", 1, &held), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(publish("acked", 2, &acked), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(turn_until([&] { return events.published.size() == 1; }));
    EXPECT_EQ(events.published[0].first, acked);

    session->restart("no PUBACK within 30 s");
    EXPECT_EQ(events.downs, 1) << "told before restart() returns";
    EXPECT_EQ(events.hung_ups, 0) << "ours, not the broker's";
    EXPECT_FALSE(session->up());
    int mid = 0;
    EXPECT_EQ(publish("between", 0, &mid), MOSQ_ERR_NO_CONN);
    EXPECT_EQ(logs.count("restarting the connection to the MQTT broker at "
                         "127.0.0.1:" +
                         std::to_string(broker.port()) +
                         ": no PUBACK within 30 s; reconnecting in 0.5 s"),
              1u)
        << logs.all();
    EXPECT_EQ(stats.broker.last_failure,
              "restarting the connection to the MQTT broker at 127.0.0.1:" +
                  std::to_string(broker.port()) + ": no PUBACK within 30 s");
    EXPECT_EQ(stats.broker.losses, 1u);

    ASSERT_TRUE(turn_until([&] { return events.ups.size() == 2; }))
        << logs.all();
    EXPECT_EQ(session->next_mid(), 1);
    ASSERT_EQ(publish("next", 1, &mid), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mid, 1);
    ASSERT_TRUE(turn_until([&] { return events.published.size() == 2; }));
    // Nothing of the first session went again: not the held one, not a
    // PUBREL for the other.
    turn_until([] { return false; }, milliseconds(300));
    std::vector<std::string> expected = {"held", "acked", "next"};
    EXPECT_EQ(broker.topics(), expected);
    EXPECT_EQ(broker.reused_ids(), 0);
    EXPECT_EQ(broker.connections(), 2);
}

// ---------------------------------------------------------------- stopping

TEST_F(BrokerSessionTest, StopSendsDisconnectAndConnectsNoMore)
{
    RawPeer peer({true, true});
    start(peer.port());
    ASSERT_TRUE(turn_until([&] { return session->up(); })) << logs.all();
    bool done = false;
    auto t0 = Steady::now();
    session->stop([&] { done = true; });
    EXPECT_FALSE(done) << "done runs on the loop, not inside stop()";
    EXPECT_FALSE(session->up());
    EXPECT_EQ(events.downs, 1);
    EXPECT_EQ(events.hung_ups, 0);
    // Not connected any more, and nothing was lost.
    EXPECT_FALSE(stats.broker.connected);
    EXPECT_EQ(stats.broker.connects, 1u);
    EXPECT_EQ(stats.broker.losses, 0u);
    EXPECT_TRUE(stats.broker.last_failure.empty());
    ASSERT_TRUE(turn_until([&] { return done; }, milliseconds(2000)));
    EXPECT_LT(seconds_since(t0), 0.5);
    ASSERT_TRUE(turn_until([&] { return peer.closed_by_client(0); },
                           milliseconds(2000)));
    std::vector<uint8_t> disconnect = {0xe0, 0x00};
    EXPECT_EQ(peer.after_connect(0), disconnect);

    turn_until([] { return false; }, milliseconds(1500));
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(events.downs, 1);
}

// The broker stopped reading: the DISCONNECT cannot be written, and stop()
// gives up on it after its bound.
TEST_F(BrokerSessionTest, StopIsBoundedWhenTheBrokerStopsReading)
{
    RawPeer peer({true, false});
    start(peer.port());
    ASSERT_TRUE(turn_until([&] { return session->up(); })) << logs.all();
    // qos 0 is reported once written in full: publish until one is not.
    std::string big(64 * 1024, 'x');
    for (int i = 0; i < 2000; i++) {
        int mid = 0;
        ASSERT_EQ(publish("big", 0, &mid, big), MOSQ_ERR_SUCCESS);
        loop.turn(milliseconds(0));
        if (events.published.size() < static_cast<size_t>(i + 1))
            break;
    }
    ASSERT_LT(events.published.size(), 2000u) << "the writes never backed up";

    bool done = false;
    auto t0 = Steady::now();
    session->stop([&] { done = true; });
    ASSERT_TRUE(turn_until([&] { return done; }, milliseconds(3000)));
    EXPECT_GT(seconds_since(t0), 0.9);
    EXPECT_LT(seconds_since(t0), 1.6);
    EXPECT_EQ(events.downs, 1);
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(BrokerSessionTest, StopWhileAwayEndsTheBackOff)
{
    RawPeer peer({true, true, false, true});
    start(peer.port());
    ASSERT_TRUE(turn_until([&] { return logs.count("cannot connect") == 1; }))
        << logs.all();
    ASSERT_EQ(peer.connections(), 1);
    bool done = false;
    session->stop([&] { done = true; });
    ASSERT_TRUE(turn_until([&] { return done; }, milliseconds(500)));
    // Without the stop, attempts would have come at 0.5 and 1.5 s.
    turn_until([] { return false; }, milliseconds(2000));
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(events.downs, 0) << "never up, never down";
}

// ---------------------------------------------------------------- connector

// Serves one open of a FIFO from a thread of its own with text.
class FifoServer
{
  public:
    FifoServer(const std::string &path, const std::string &text)
        : thread_([path, text] {
              int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
              if (fd >= 0) {
                  (void)!write(fd, text.data(), text.size());
                  close(fd);
              }
          })
    {
    }
    ~FifoServer()
    {
        thread_.join();
    }

  private:
    std::thread thread_;
};

// The connector is stuck inside the TLS setup (the CA file is a FIFO that
// no one writes) past the deadline: the attempt is given up, the next one
// waits for the connector, and the stuck client is destroyed only once it
// comes back.
TEST_F(BrokerSessionTest, AnAttemptStuckInTheConnectorIsGivenUpAtItsDeadline)
{
    Certs certs;
    Mosquitto broker(certs.broker_conf());
    std::string pem = read_file(certs.ca());
    std::string fifo = certs.file("ca.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Reaches the FIFO once its name is taken by a regular file.
    std::string link = certs.file("ca.fifo.link");
    ASSERT_EQ(::link(fifo.c_str(), link.c_str()), 0);
    certs.dir().write("ca.copy", pem);

    config.cafile = fifo;
    auto started = Steady::now();
    {
        FifoServer probe(fifo, pem); // start()'s own check of the file
        start(broker.port());
    }
    size_t threads = thread_count();
    const std::string what =
        "the host name lookup or the TLS setup did not finish within 5 s";
    ASSERT_TRUE(
        turn_until([&] { return logs.count(what) == 1; }, milliseconds(8000)))
        << logs.all();
    EXPECT_GT(seconds_since(started), 4.9);
    // The next attempt is due after 0.5 s and waits for the connector.
    turn_until([] { return false; }, milliseconds(1000));
    EXPECT_TRUE(events.ups.empty());
    EXPECT_EQ(thread_count(), threads) << "still the one connector";

    // From now on the CA is a plain file; the stuck open is let through.
    ASSERT_EQ(rename(certs.file("ca.copy").c_str(), fifo.c_str()), 0);
    {
        FifoServer release(link, pem);
    }
    ASSERT_TRUE(turn_until([&] { return session->up(); }, milliseconds(10000)))
        << logs.all();
    turn_until([] { return false; }, milliseconds(500));
    EXPECT_EQ(events.ups.size(), 1u);
    EXPECT_EQ(logs.count("connected to the MQTT broker"), 1u) << logs.all();
    EXPECT_EQ(logs.count("cannot connect"), 1u) << logs.all();
    EXPECT_EQ(thread_count(), threads);
}

// stop() does not wait for the connector; the destructor does, and the
// client the connector had is destroyed once its call returns.
TEST_F(BrokerSessionTest, StopWhileTheConnectorIsStuckDoesNotWaitForIt)
{
    Certs certs;
    std::string pem = read_file(certs.ca());
    std::string fifo = certs.file("ca.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string link = certs.file("ca.fifo.link");
    ASSERT_EQ(::link(fifo.c_str(), link.c_str()), 0);
    certs.dir().write("ca.copy", pem);
    RawPeer peer({false, true});

    config.cafile = fifo;
    {
        FifoServer probe(fifo, pem);
        start(peer.port());
    }
    turn_until([] { return false; }, milliseconds(500));
    bool done = false;
    auto t0 = Steady::now();
    session->stop([&] { done = true; });
    ASSERT_TRUE(turn_until([&] { return done; }, milliseconds(500)));
    EXPECT_LT(seconds_since(t0), 0.2);

    ASSERT_EQ(rename(certs.file("ca.copy").c_str(), fifo.c_str()), 0);
    {
        FifoServer release(link, pem);
    }
    session.reset(); // waits for the connector to come back
    turn_until([] { return false; }, milliseconds(300));
    // The connector got as far as connecting; that client went with it.
    EXPECT_LE(peer.connections(), 1);
    if (peer.connections() == 1) {
        EXPECT_TRUE(turn_until([&] { return peer.closed_by_client(0); },
                               milliseconds(1000)));
    }
    EXPECT_TRUE(events.ups.empty());
    EXPECT_EQ(logs.count("cannot connect"), 0u) << logs.all();
}

// ---------------------------------------------------------------- start

struct StartCase {
    const char *name;
    std::function<void(vantord::Config &, const TempDir &)> setup;
    const char *logged;
};

void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.name;
}

class BrokerSessionStart : public BrokerSessionTest,
                           public ::testing::WithParamInterface<StartCase>
{
};

TEST_P(BrokerSessionStart, RefusesWhatCannotWork)
{
    TempDir dir;
    dir.write("ca.pem", "not really a CA\n");
    dir.write("client.pem", "not really a certificate\n");
    StandInBroker broker({});
    config.broker_port = broker.port();
    GetParam().setup(config, dir);
    size_t threads = thread_count();
    session = std::make_unique<BrokerSession>(loop, config, events, stats);
    EXPECT_FALSE(session->start());
    EXPECT_EQ(logs.count(GetParam().logged), 1u) << logs.all();
    turn_until([] { return false; }, milliseconds(200));
    EXPECT_EQ(broker.connections(), 0);
    EXPECT_EQ(thread_count(), threads);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BrokerSessionStart,
    ::testing::Values(StartCase{"missing_cafile",
                                [](vantord::Config &c, const TempDir &d) {
                                    c.cafile = d.file("nowhere.pem");
                                },
                                "nowhere.pem: No such file or directory"},
                      StartCase{"certfile_without_keyfile",
                                [](vantord::Config &c, const TempDir &d) {
                                    c.cafile = d.file("ca.pem");
                                    c.certfile = d.file("client.pem");
                                },
                                "TLS: --certfile and --keyfile go together"},
                      StartCase{"certificate_without_ca",
                                [](vantord::Config &c, const TempDir &d) {
                                    c.certfile = d.file("client.pem");
                                    c.keyfile = d.file("client.pem");
                                },
                                "TLS: needs --cafile or --capath"},
                      StartCase{
                          "user_name_not_utf8",
                          [](vantord::Config &c, const TempDir &) {
                              c.username = "\xff\xfe";
                          },
                          "cannot use the broker user name: Malformed UTF-8"},
                      StartCase{"client_id_not_utf8",
                                [](vantord::Config &c, const TempDir &) {
                                    c.client_id = "\xc3";
                                },
                                "the client id is not valid"}),
    [](const ::testing::TestParamInfo<StartCase> &i) {
        return std::string(i.param.name);
    });

} // namespace
} // namespace vt
