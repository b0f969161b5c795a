// vantord as a systemd service, on real processes: what it tells the
// service manager through the notification socket, what it logs where
// (the journal with priorities, or stderr with the local time), and what
// SIGHUP changes and what it leaves alone.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"

namespace vt
{
namespace
{

using Clock = std::chrono::steady_clock;

// A unix datagram socket the test reads, standing in for systemd's
// notification socket or journald's.
class Datagrams
{
  public:
    // Binds path; when it is there already, only if replace (a path of the
    // test's own, never the machine's journal).
    explicit Datagrams(const std::string &path, bool replace = true)
        : path_(path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path)
            throw std::runtime_error("socket path too long: " + path);
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            if (!replace)
                throw std::runtime_error(path + " exists already");
            unlink(path.c_str());
        }
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 ||
            bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot bind " + path + ": " +
                                     std::strerror(errno));
        bound_ = true;
    }
    ~Datagrams()
    {
        if (fd_ >= 0)
            close(fd_);
        if (bound_)
            unlink(path_.c_str());
    }
    Datagrams(const Datagrams &) = delete;
    Datagrams &operator=(const Datagrams &) = delete;

    // The next datagram, or nothing at the bound.
    bool next(std::string *d, milliseconds bound)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(bound.count())) <= 0)
            return false;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0)
            return false;
        got_.emplace_back(buf, static_cast<size_t>(n));
        *d = got_.back();
        return true;
    }

    // Reads until count(part) reaches n; false at the bound.
    bool until(const std::string &part, size_t n = 1,
               milliseconds bound = kLongWait)
    {
        auto end = Clock::now() + bound;
        while (count(part) < n) {
            // What is queued already is read even when the time is up.
            auto left = std::max(
                milliseconds(0),
                std::chrono::duration_cast<milliseconds>(end - Clock::now()));
            std::string d;
            if (!next(&d, left))
                return false;
        }
        return true;
    }

    // Reads whatever comes for this long.
    void drain(milliseconds d)
    {
        until("\x01 never sent", 1, d);
    }

    // Datagrams holding part.
    size_t count(const std::string &part) const
    {
        size_t n = 0;
        for (const std::string &d : got_)
            n += d.find(part) != std::string::npos;
        return n;
    }
    // The index of the first datagram holding part, or got().size().
    size_t index(const std::string &part) const
    {
        for (size_t i = 0; i < got_.size(); i++) {
            if (got_[i].find(part) != std::string::npos)
                return i;
        }
        return got_.size();
    }
    const std::vector<std::string> &got() const
    {
        return got_;
    }
    std::string all() const
    {
        std::string s;
        for (const std::string &d : got_)
            s += "[" + d + "]\n";
        return s;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> got_;
};

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        n++;
    return n;
}

// The first (or last) line of text holding part, or empty.
std::string line_with(const std::string &text, const std::string &part,
                      bool last = false)
{
    size_t at = last ? text.rfind(part) : text.find(part);
    if (at == std::string::npos)
        return "";
    size_t from = text.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    return text.substr(from, text.find('\n', at) - from);
}

std::string where_of(const Mosquitto &broker)
{
    return "127.0.0.1:" + std::to_string(broker.port());
}

// ------------------------------------------------------------------ notify

struct NotifyCase {
    const char *name;
    bool broker_up;
    std::vector<std::string> watchdog_env;
    bool pings;
};

TEST(VantordSystemd, TellsTheServiceManagerWhatItIsDoing)
{
    const std::string other_pid = std::to_string(getpid());
    const NotifyCase cases[] = {
        {"watchdog asked for, broker up",
         true,
         {"WATCHDOG_USEC=200000", "WATCHDOG_PID"},
         true},
        // READY=1 all the same: the socket serves, answering "not
        // connected", before the broker is reached.
        {"watchdog asked of another process, broker down",
         false,
         {"WATCHDOG_USEC=200000", "WATCHDOG_PID=" + other_pid},
         false},
        {"no watchdog", true, {"WATCHDOG_USEC", "WATCHDOG_PID"}, false},
    };
    constexpr milliseconds kPingEvery{100}; // half of WATCHDOG_USEC
    for (const NotifyCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Datagrams notify(dir.file("notify"));
        std::vector<std::string> env = c.watchdog_env;
        env.push_back("NOTIFY_SOCKET=" + dir.file("notify"));
        Mosquitto broker;
        const std::string where = where_of(broker);
        if (!c.broker_up)
            broker.stop();

        auto began = Clock::now();
        Vantord service({"--broker-port=" + std::to_string(broker.port())},
                        kServiceUrl, env);
        std::string first;
        ASSERT_TRUE(notify.next(&first, kLongWait)) << service.log();
        EXPECT_EQ(first,
                  "READY=1\nSTATUS=listening on " + std::string(kServiceUrl));

        if (c.broker_up) {
            const std::string up =
                "STATUS=connected to " + where + " (MQTT 3.1.1)";
            ASSERT_TRUE(notify.until(up)) << notify.all() << service.log();
            EXPECT_LT(notify.index("STATUS=connecting to " + where),
                      notify.index(up))
                << notify.all();
        } else {
            EXPECT_TRUE(notify.until("STATUS=disconnected: cannot connect "
                                     "to " +
                                     where +
                                     ": Connection refused; "
                                     "retrying in "))
                << notify.all() << service.log();
            EXPECT_EQ(Client().status().flag1, false);
        }

        if (c.pings) {
            EXPECT_TRUE(notify.until("WATCHDOG=1", 3)) << notify.all();
        } else {
            notify.drain(kPingEvery * 6);
            EXPECT_EQ(notify.count("WATCHDOG=1"), 0u) << notify.all();
        }

        if (c.broker_up) {
            broker.stop();
            EXPECT_TRUE(notify.until("STATUS=disconnected: "))
                << notify.all() << service.log();
        }
        EXPECT_EQ(service.stop(), 0) << service.log();
        EXPECT_TRUE(notify.until("STOPPING=1\nSTATUS=stopping on SIGTERM"))
            << notify.all();
        notify.drain(milliseconds(0));

        // Each datagram is one whole message, every STATUS= one line.
        for (const std::string &d : notify.got()) {
            for (size_t at = d.find("STATUS="); at != std::string::npos;
                 at = d.find("STATUS=", at + 1))
                EXPECT_EQ(d.find('\n', at), std::string::npos) << d;
        }
        // No more pings than the interval allows: they come from a timer,
        // not from every turn of the loop.
        auto ran =
            std::chrono::duration_cast<milliseconds>(Clock::now() - began);
        if (c.pings) {
            EXPECT_LE(notify.count("WATCHDOG=1"),
                      static_cast<size_t>(ran / kPingEvery) + 1)
                << notify.all();
        }
    }
}

// A reload is told as RELOADING=1, and its end as READY=1 with the status
// from before it, the broker session's, whether the file could be used or
// not.
TEST(VantordSystemd, AReloadEndsWithTheStatusFromBeforeIt)
{
    TempDir dir;
    Datagrams notify(dir.file("notify"));
    std::string conf = dir.write("vantord.conf", "[vantord]\n");
    Mosquitto broker;
    const std::string up =
        "STATUS=connected to " + where_of(broker) + " (MQTT 3.1.1)";
    Vantord service(
        {"--config=" + conf, "--broker-port=" + std::to_string(broker.port())},
        kServiceUrl, {"NOTIFY_SOCKET=" + dir.file("notify")});
    ASSERT_TRUE(notify.until(up)) << notify.all() << service.log();

    const char *files[] = {"[vantord]\nlog-level=info\n",
                           "[vantord]\nlog-level=loud\n"};
    size_t n = 0;
    for (const char *text : files) {
        SCOPED_TRACE(text);
        dir.write("vantord.conf", text);
        service.child().signal(SIGHUP);
        n++;
        ASSERT_TRUE(notify.until("READY=1", n + 1))
            << notify.all() << service.log();
        const std::vector<std::string> &got = notify.got();
        ASSERT_GE(got.size(), 2u);
        const std::string &reloading = got[got.size() - 2];
        EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u)
            << notify.all();
        EXPECT_NE(reloading.find("\nSTATUS=reloading " + conf),
                  std::string::npos)
            << notify.all();
        EXPECT_EQ(got.back(), "READY=1\n" + up) << notify.all();
    }
    EXPECT_EQ(service.stop(), 0) << service.log();
}

// ------------------------------------------------------------------ SIGHUP

class VantordReload : public ServiceTest
{
  protected:
    // Sends SIGHUP and waits for the nth line holding line.
    void hang_up(const std::string &line, size_t nth = 1)
    {
        service->child().signal(SIGHUP);
        ASSERT_TRUE(eventually([&] {
            return count_of(service->log(), line) >= nth;
        })) << "waiting for \""
            << line << "\":\n"
            << service->log();
        ASSERT_TRUE(service->child().running()) << service->log();
    }

    TempDir dir;
    const std::string me = std::to_string(getuid());
    const std::string other = std::to_string(getuid() + 1);
};

// Status queries of a connection: answered, or refused with code 4.
bool allowed(Client &c)
{
    Reply r = c.status();
    EXPECT_TRUE(r.type == kStatus || (r.type == kError && r.code == 4))
        << r.type << " " << r.text;
    return r.type == kStatus;
}

TEST_F(VantordReload, AllowListsChangeForNewConnectionsOnly)
{
    std::string conf =
        dir.write("vantord.conf", "[vantord]\nallow-uid=" + other + "\n");
    broker = std::make_unique<Mosquitto>();
    service = std::make_unique<Vantord>(std::vector<std::string>{
        "--config=" + conf, "--broker-port=" + std::to_string(broker->port())});

    Client first(kServiceUrl, milliseconds(3000));
    EXPECT_FALSE(allowed(first));

    dir.write("vantord.conf",
              "[vantord]\nallow-uid=" + other + "," + me + "\n");
    hang_up("reloaded " + conf + ": allow-uid " + other + " -> " + other + "," +
            me);
    EXPECT_FALSE(allowed(first)) << "a connection keeps its verdict";
    Client second(kServiceUrl, milliseconds(3000));
    EXPECT_TRUE(allowed(second));
    ASSERT_TRUE(wait_connected(true)) << service->log();
    EXPECT_EQ(second.publish("reloaded/allowed", {'a'}, 1).type, kPuback);

    // And back, by group this time: the uid list goes.
    dir.write("vantord.conf",
              "[vantord]\nallow-gid=" + std::to_string(getgid() + 1) + "\n");
    hang_up("reloaded " + conf + ": allow-uid " + other + "," + me +
            " -> (none), allow-gid (none) -> " + std::to_string(getgid() + 1));
    EXPECT_TRUE(allowed(second)) << "a connection keeps its verdict";
    Client third(kServiceUrl, milliseconds(3000));
    EXPECT_FALSE(allowed(third));
}

TEST_F(VantordReload, FileThatCannotBeUsedKeepsTheSettingsInUse)
{
    std::string conf =
        dir.write("vantord.conf", "[vantord]\nallow-uid=" + other + "\n");
    broker = std::make_unique<Mosquitto>();
    service = std::make_unique<Vantord>(std::vector<std::string>{
        "--config=" + conf, "--broker-port=" + std::to_string(broker->port())});

    struct Bad {
        const char *name;
        std::string text; // empty: the file is gone
        const char *why;  // what the log line must point at
    };
    // Each would let this test's user in if it were taken in part.
    const Bad cases[] = {
        {"a misspelt key after a good one",
         "[vantord]\nallow-uid=" + me + "\nalow-uid=1\n", "alow-uid"},
        {"a log level that is none",
         "[vantord]\nallow-uid=" + me + "\nlog-level=loud\n", "log-level"},
        {"a user that does not exist",
         "[vantord]\nallow-uid=" + me + ",no-such-user-here\n",
         "no-such-user-here"},
        {"an empty allow list", "[vantord]\nallow-uid=\n", "allows nobody"},
        {"another group", "[vantord]\n[other]\nallow-uid=" + me + "\n",
         "[other]"},
        {"not a key file", "allow-uid=" + me + "\n",
         "does not start with a group"},
        {"the file removed", "", "No such file or directory"},
    };
    size_t n = 0;
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.name);
        if (b.text.empty())
            ASSERT_EQ(unlink(conf.c_str()), 0);
        else
            dir.write("vantord.conf", b.text);
        hang_up("cannot reload " + conf + ": ", ++n);
        std::string line =
            line_with(service->log(), "cannot reload " + conf, true);
        EXPECT_NE(line.find(b.why), std::string::npos) << line;
        EXPECT_NE(line.find("; keeping the settings in use"), std::string::npos)
            << line;
        EXPECT_NE(line.find("error: "), std::string::npos) << line;
        Client c(kServiceUrl, milliseconds(3000));
        EXPECT_FALSE(allowed(c)) << service->log();
    }

    // A good file again is taken.
    dir.write("vantord.conf", "[vantord]\nallow-uid=" + me + "\n");
    hang_up("reloaded " + conf + ": allow-uid " + other + " -> " + me);
    Client c(kServiceUrl, milliseconds(3000));
    EXPECT_TRUE(allowed(c));
    EXPECT_EQ(count_of(service->log(), "reloaded "), 1u) << service->log();
}

TEST_F(VantordReload, LogLevelChangesAtOnceAndEachChangeIsConfirmed)
{
    std::string conf =
        dir.write("vantord.conf", "[vantord]\nlog-level=warning\n");
    start({"--config=" + conf});
    const std::string accepted = "accepted a connection of uid " + me;

    dir.write("vantord.conf", "[vantord]\nlog-level=info\n");
    hang_up("reloaded " + conf + ": log-level warning -> info");
    // Nothing below a warning was written before.
    EXPECT_EQ(service->log().find("listening on"), std::string::npos)
        << service->log();
    EXPECT_EQ(service->log().find("connected to the MQTT broker"),
              std::string::npos)
        << service->log();
    EXPECT_EQ(count_of(service->log(), accepted), 0u) << service->log();
    {
        Client c;
        EXPECT_TRUE(allowed(c));
    }
    EXPECT_EQ(count_of(service->log(), accepted), 1u) << service->log();

    // Lowered, and the line that says so is still written.
    dir.write("vantord.conf", "[vantord]\nlog-level=error\n");
    hang_up("reloaded " + conf + ": log-level info -> error");
    {
        Client c;
        EXPECT_TRUE(allowed(c));
    }
    dir.write("vantord.conf", "[vantord]\nlog-level=info\n");
    hang_up("reloaded " + conf + ": log-level error -> info");
    EXPECT_EQ(count_of(service->log(), accepted), 1u) << service->log();
    {
        Client c;
        EXPECT_TRUE(allowed(c));
    }
    EXPECT_EQ(count_of(service->log(), accepted), 2u) << service->log();
}

TEST_F(VantordReload, OtherChangesAreNamedAsNeedingARestart)
{
    std::string pw = dir.write("password", "s3cret-one\n", 0600);
    std::string conf =
        dir.write("vantord.conf", "[vantord]\nmax-payload=8\nusername=u\n"
                                  "password-file=" +
                                      pw + "\n");
    start({"--config=" + conf});
    Client client;
    ASSERT_EQ(client.publish("t", Bytes(8, 'x'), 1).type, kPuback);

    dir.write("password", "s3cret-two\n", 0600);
    dir.write("vantord.conf", "[vantord]\nmax-payload=4096\nusername=u\n"
                              "password-file=" +
                                  pw + "\nkeepalive=30\n");
    hang_up("reloaded " + conf + ": nothing changed in place");
    std::string line = line_with(service->log(), "must be restarted");
    EXPECT_NE(line.find("warning: " + conf +
                        ": keepalive 60 -> 30, password-file changed, "
                        "max-payload 8 -> 4096: vantord must be restarted "
                        "for these to take effect"),
              std::string::npos)
        << line;
    EXPECT_EQ(service->log().find("s3cret"), std::string::npos)
        << service->log();

    // Still the settings vantord started with.
    Reply r = client.publish("t", Bytes(9, 'x'), 1);
    EXPECT_EQ(r.type, kError);
    EXPECT_EQ(r.code, 2) << r.text;
    EXPECT_EQ(client.status().flag1, true);

    // Named again on the next reload: they still wait for the restart.
    hang_up("must be restarted", 2);
}

TEST_F(VantordReload, CommandLineStillWins)
{
    std::string conf =
        dir.write("vantord.conf", "[vantord]\nallow-uid=" + other + "\n");
    start({"--config=" + conf, "--allow-uid=" + me});

    dir.write("vantord.conf",
              "[vantord]\nallow-uid=" + other + "\nlog-level=info\n");
    hang_up("reloaded " + conf + ": log-level notice -> info");
    EXPECT_EQ(service->log().find("allow-uid"), std::string::npos)
        << service->log();
    Client c;
    EXPECT_TRUE(allowed(c));
}

TEST_F(VantordReload, KeepsServingThroughHangUps)
{
    std::string conf = dir.write("vantord.conf", "[vantord]\n");
    start({"--config=" + conf});
    Client client;
    for (size_t i = 1; i <= 5; i++) {
        hang_up("reloaded " + conf + ": nothing changed", i);
        EXPECT_EQ(client.publish("hup/" + std::to_string(i), {'h'}, 1).type,
                  kPuback);
    }
    // Several at once (the kernel may merge them into one).
    for (int i = 0; i < 3; i++)
        service->child().signal(SIGHUP);
    EXPECT_TRUE(eventually([&] {
        return count_of(service->log(), "nothing changed") >= 6;
    })) << service->log();
    EXPECT_EQ(client.status().flag1, true);
    EXPECT_TRUE(service->child().running());
    EXPECT_EQ(service->stop(), 0) << service->log();
    EXPECT_NE(service->log().find("stopped"), std::string::npos);
    service.reset();
}

// ------------------------------------------------------------------ logging

enum class Out { terminal, stream, journal };

struct LogCase {
    const char *name;
    std::string tz;      // for vantord; empty: unset (UTC)
    const char *offset;  // what the timestamps must end in
    const char *stream;  // JOURNAL_STREAM: "stderr" for vantord's own
    bool journal_socket; // a journald socket listens
    Out out;
};

// The time a timestamp names, in seconds since the epoch; -1 if it is not
// one (YYYY-MM-DDTHH:MM:SS.mmm+HH:MM).
double parse_stamp(const std::string &s)
{
    static const char shape[] = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd";
    if (s.size() != sizeof shape - 1)
        return -1;
    for (size_t i = 0; i < s.size(); i++) {
        bool ok = shape[i] == 'd'
                      ? std::isdigit(static_cast<unsigned char>(s[i])) != 0
                  : shape[i] == '+' ? s[i] == '+' || s[i] == '-'
                                    : s[i] == shape[i];
        if (!ok)
            return -1;
    }
    auto num = [&](size_t at, size_t n) { return std::stoi(s.substr(at, n)); };
    struct tm tm = {};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    int offset = (num(24, 2) * 60 + num(27, 2)) * 60;
    if (s[23] == '-')
        offset = -offset;
    return static_cast<double>(timegm(&tm) - offset) + num(20, 3) / 1000.0;
}

TEST(VantordLog, LinesGoWhereStderrLeadsWithPriorityOrTime)
{
    const LogCase cases[] = {
        {"a file, UTC", "UTC0", "+00:00", nullptr, false, Out::terminal},
        {"a file, east of UTC", "<+0530>-5:30", "+05:30", nullptr, false,
         Out::terminal},
        // A stream other than stderr was the journal's: stderr is not.
        {"a file, west of UTC, another journal stream", "<-0330>3:30", "-03:30",
         "1:1", true, Out::terminal},
        {"the journal stream, no journal socket", "UTC0", nullptr, "stderr",
         false, Out::stream},
        {"the journal stream and socket", "UTC0", nullptr, "stderr", true,
         Out::journal},
    };
    for (const LogCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string err = dir.write("stderr", "");
        std::string conf = dir.write("vantord.conf", "[vantord]\n");
        std::vector<std::string> env = {"TZ=" + c.tz, "NOTIFY_SOCKET",
                                        "JOURNAL_STREAM"};
        if (c.stream != nullptr && std::string(c.stream) == "stderr") {
            struct stat st;
            ASSERT_EQ(stat(err.c_str(), &st), 0);
            env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                          std::to_string(st.st_ino));
        } else if (c.stream != nullptr) {
            env.push_back(std::string("JOURNAL_STREAM=") + c.stream);
        }
        std::unique_ptr<Datagrams> journal;
        if (c.journal_socket) {
            // Only in this test's own /run (scripts/run-isolated.sh): the
            // machine's journal socket is never replaced.
            ASSERT_EQ(system("mkdir -p /run/systemd/journal"), 0);
            journal = std::make_unique<Datagrams>("/run/systemd/journal/socket",
                                                  false);
        }

        auto mosquitto = std::make_unique<Mosquitto>();
        double before = static_cast<double>(std::time(nullptr));
        Child child;
        child.start(
            vantord_argv({"--config=" + conf,
                          "--broker-port=" + std::to_string(mosquitto->port())},
                         dir),
            err, env);
        ASSERT_TRUE(eventually([&] {
            try {
                Client probe(kServiceUrl, milliseconds(1000));
                return true;
            } catch (const std::runtime_error &) {
                return !child.running();
            }
        }));
        ASSERT_TRUE(wait_connected(true)) << read_file(err);
        // A warning and an error too.
        mosquitto.reset();
        ASSERT_TRUE(wait_connected(false)) << read_file(err);
        dir.write("vantord.conf", "[vantord]\nlog-level=loud\n");
        child.signal(SIGHUP);
        auto logged = [&](const std::string &part) {
            return eventually([&] {
                return read_file(err).find(part) != std::string::npos ||
                       (journal && journal->until(part, 1, milliseconds(10)));
            });
        };
        EXPECT_TRUE(logged("cannot reload")) << read_file(err);
        child.signal(SIGTERM);
        EXPECT_EQ(exit_code(child.wait()), 0) << read_file(err);
        double after = static_cast<double>(std::time(nullptr)) + 1;
        if (journal)
            journal->drain(milliseconds(0));
        std::string text = read_file(err);

        struct Expected {
            const char *text;
            int priority;
        };
        const Expected lines[] = {
            {"listening on ipc:///run/vantord/.reqsock", 5},
            {"lost the connection to the MQTT broker at ", 4},
            {"cannot reload ", 3},
            {"stopped", 5},
        };
        switch (c.out) {
        case Out::terminal: {
            size_t n = 0;
            size_t from = 0;
            while (from < text.size()) {
                size_t end = text.find('\n', from);
                std::string line = text.substr(from, end - from);
                from = end == std::string::npos ? text.size() : end + 1;
                // "STAMP vantord: [error: |warning: ]TEXT"
                size_t space = line.find(' ');
                ASSERT_NE(space, std::string::npos) << line;
                EXPECT_EQ(line.compare(space, 10, " vantord: "), 0) << line;
                EXPECT_GT(line.size(), space + 10) << line;
                std::string stamp = line.substr(0, space);
                EXPECT_EQ(stamp.substr(stamp.size() - 6), c.offset) << line;
                double t = parse_stamp(stamp);
                EXPECT_GE(t, before - 1) << line;
                EXPECT_LE(t, after + 1) << line;
                n++;
            }
            EXPECT_GE(n, 4u) << text;
            const char *prefix[] = {"", "", "", "error: ", "warning: ", "", ""};
            for (const Expected &e : lines)
                EXPECT_NE(text.find(std::string(" vantord: ") +
                                    prefix[e.priority] + e.text),
                          std::string::npos)
                    << e.text << "\n"
                    << text;
            break;
        }
        case Out::stream:
            for (const Expected &e : lines)
                EXPECT_NE(
                    text.find("<" + std::to_string(e.priority) + ">" + e.text),
                    std::string::npos)
                    << e.text << "\n"
                    << text;
            EXPECT_EQ(text.find("vantord: "), std::string::npos) << text;
            break;
        case Out::journal:
            EXPECT_EQ(text, "") << "the journal has every line";
            for (const Expected &e : lines) {
                size_t i = journal->index(std::string("MESSAGE=") + e.text);
                ASSERT_LT(i, journal->got().size()) << e.text << "\n"
                                                    << journal->all();
                const std::string &d = journal->got()[i];
                EXPECT_NE(
                    d.find("\nPRIORITY=" + std::to_string(e.priority) + "\n"),
                    std::string::npos)
                    << d;
                EXPECT_NE(d.find("SYSLOG_IDENTIFIER=vantord"),
                          std::string::npos)
                    << d;
                EXPECT_EQ(d.find("CODE_FILE="), std::string::npos) << d;
            }
            break;
        }
    }
}

} // namespace
} // namespace vt
