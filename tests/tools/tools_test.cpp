// vantor-pub and vantor-status against no service or a fake one: their
// command lines, and how each answer a real vantord cannot be made to give
// on demand turns into output and an exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/fake_service.h"
#include "tool_paths.h"
#include "vantor.h"

namespace
{

using vt::kLongWait;
using vt::run_tool;
using vt::ToolRun;
using vt::vantor_pub;
using vt::vantor_status;

bool is_publish(const Bytes &request)
{
    return request.size() >= 2 && request[request.size() - 2] == 0 &&
           request.back() == 1;
}

// The payload of a publish request as the fake received it.
std::string payload_of(const Bytes &request)
{
    Bytes body(request.begin(), request.end() - 2); // less the type trailer
    char *topic = nullptr;
    void *payload = nullptr;
    size_t len = 0;
    int qos = 0;
    bool retain = false;
    deserialize_pubmsg(body.data(), &topic, &payload, &len, &qos, &retain);
    std::string out(static_cast<char *>(payload), len);
    free(topic);
    free(payload);
    return out;
}

std::string lines(int n)
{
    std::string text;
    for (int i = 0; i < n; i++)
        text += std::to_string(i) + "\n";
    return text;
}

// What stands at the service's socket path when no vantord serves there.
void make_dir()
{
    mkdir("/run/vantord", 0755);
}

void leave_stale_socket()
{
    make_dir();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, vt::kSocketPath);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    close(fd); // the file stays, with nobody listening
}

void leave_plain_file()
{
    make_dir();
    std::FILE *f = std::fopen(vt::kSocketPath, "w");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
}

// The library says which step failed; the second line says why, from what
// the socket path shows.
TEST(ToolsNoService, BothToolsSayWhyVantordIsOutOfReach)
{
    const struct {
        const char *name;
        void (*prepare)();
        const char *cause;
    } cases[] = {
        {"nothing in /run", [] {},
         "vantord is not running: no socket at /run/vantord/.reqsock"},
        {"an empty directory", make_dir,
         "vantord is not running: no socket at /run/vantord/.reqsock"},
        {"a socket left behind", leave_stale_socket,
         "vantord is not running: nothing listens on /run/vantord/.reqsock "
         "(a socket file left behind)"},
        {"a plain file", leave_plain_file,
         "vantord is not running: /run/vantord/.reqsock is not a socket"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(vt::kSocketPath);
        c.prepare();
        const struct {
            std::vector<std::string> argv;
            std::string prog;
        } tools[] = {
            {{VANTOR_PUB_PATH, "-t", "a/b", "-m", "x"}, "vantor-pub"},
            {{VANTOR_PUB_PATH, "-t", "a/b", "-m", "x", "--async"},
             "vantor-pub"},
            {{VANTOR_STATUS_PATH}, "vantor-status"},
        };
        for (const auto &t : tools) {
            SCOPED_TRACE(t.argv.back());
            ToolRun run = run_tool(t.argv);
            EXPECT_EQ(VANTOR_FAILED, run.status);
            EXPECT_EQ(t.prog + ": VANTOR_FAILED: Initialization fails\n" +
                          t.prog + ": " + c.cause + "\n",
                      run.err);
            EXPECT_EQ("", run.out);
        }
    }
}

TEST(ToolsNoService, QuietLeavesOnlyTheExitStatus)
{
    ToolRun pub = vantor_pub({"-t", "a/b", "-m", "x", "--quiet"});
    ToolRun status = vantor_status({"--quiet"});
    EXPECT_EQ(VANTOR_FAILED, pub.status);
    EXPECT_EQ("", pub.err);
    EXPECT_EQ(VANTOR_FAILED, status.status);
    EXPECT_EQ("", status.err);
}

TEST(ToolsNoService, DebugShowsTheLibrarysWarnings)
{
    ToolRun run = vantor_pub({"-t", "a/b", "-m", "x", "-d"});
    EXPECT_EQ(VANTOR_FAILED, run.status);
    EXPECT_NE(std::string::npos,
              run.err.find("vantor-pub: libvantor: nng_dial failed: "))
        << run.err;
}

TEST(VantorPubCommandLine, UnusableLinesSendNothing)
{
    const struct {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"-m", "x"}, 64, "a topic is required"},
        {{"-t", "a"}, 64, "one of -m, -f, -s, -l and -n is needed"},
        // A second source is refused, not silently preferred.
        {{"-t", "a", "-m", "x", "-m", "y"},
         64,
         "only one message source may be given: -m was given twice"},
        {{"-t", "a", "-m", "x", "-n"},
         64,
         "only one message source may be given: -m and -n were both given"},
        {{"-t", "a", "--file", "/nonexistent", "-l"},
         64,
         "-f and -l were both given"},
        {{"-t", "a", "-s", "--null-message"}, 64, "-s and -n were both"},
        // mosquitto_pub's -h HOST: the broker is vantord's to choose.
        {{"-h", "localhost", "-t", "a", "-m", "x"},
         64,
         "-h localhost: vantor-pub publishes through vantord, which "
         "connects to the broker set as broker-host in /etc/vantord.conf "
         "(see vantord.conf(5))"},
        {{"-t", "a", "-m", "x", "--host", "mqtt.example.net"},
         64,
         "--host mqtt.example.net: vantor-pub publishes through vantord"},
        {{"-t", "a", "-m", "x", "--help", "x"}, 64, "--help takes no value"},
        {{"-t", "a", "-m", "x", "--repeat", "2", "--repeat-delay", "-1"},
         64,
         "--repeat-delay needs a number of seconds from 0 to 86400"},
        {{"-t", "a", "-m", "x", "--repeat-delay", "86401"},
         64,
         "--repeat-delay needs"},
        {{"-t", "a", "-m", "x", "--repeat-delay", "nan"},
         64,
         "--repeat-delay needs"},
        {{"-t", "a", "-m", "x", "--repeat-delay", "1s"},
         64,
         "--repeat-delay needs"},
        {{"-t", "a", "-m", "x", "--repeat-delay", ""},
         64,
         "--repeat-delay needs"},
        {{"-t", "a", "-l", "--repeat-delay", "1"},
         64,
         "--repeat-delay cannot be used with -l"},
        {{"-t", "a", "-m", "x", "-q", "3"}, 64, "qos must be 0, 1 or 2"},
        {{"-t", "a", "-m", "x", "-q", "-1"}, 64, "qos must be"},
        {{"-t", "a", "-m", "x", "--repeat", "0"}, 64, "--repeat needs"},
        {{"-t", "a", "-l", "--repeat", "2"}, 64, "cannot be used with -l"},
        {{"-t", "a", "-m", "x", "--async", "--window", "0"},
         64,
         "--window needs"},
        {{"-t", "a", "-m", "x", "--bogus"}, 64, "--bogus"},
        {{"-t", "a", "-m", "x", "extra"}, 64, "unexpected argument"},
        {{"-t", "a", "-f", "/nonexistent/file"}, 66, "/nonexistent/file"},
    };
    FakeService svc;
    svc.serve([](const Bytes &) { return puback(true); });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        ToolRun run = vantor_pub(c.args);
        EXPECT_EQ(c.status, run.status);
        EXPECT_NE(std::string::npos, run.err.find(c.says)) << run.err;
    }
    EXPECT_TRUE(svc.served().empty());
}

// -h stays mosquitto_pub's help wherever no host follows it, also among
// options that would otherwise publish.
TEST(VantorPubCommandLine, HelpDocumentsTheExitStatus)
{
    FakeService svc;
    svc.serve([](const Bytes &) { return puback(true); });
    const std::vector<std::string> pub_helps[] = {
        {"--help"},
        {"-h"},
        {"-t", "a", "-m", "x", "-h"},
        {"-h", "-t", "a", "-m", "x"},
    };
    std::vector<ToolRun> runs = {vantor_status({"--help"})};
    for (const auto &args : pub_helps)
        runs.push_back(vantor_pub(args));
    for (const ToolRun &run : runs) {
        EXPECT_EQ(0, run.status);
        EXPECT_EQ("", run.err);
        EXPECT_NE(std::string::npos, run.out.find("Exit status:")) << run.out;
        EXPECT_NE(std::string::npos, run.out.find("64  the command line"));
    }
    EXPECT_NE(std::string::npos, runs.back().out.find("--repeat-delay"));
    EXPECT_TRUE(svc.served().empty());
}

// --version goes before every other check: vantor-pub needs no topic and
// vantord reads no configuration for it.
TEST(ToolsCommandLine, VersionNamesTheProgramAndTheProjectsVersion)
{
    const struct {
        std::vector<std::string> argv;
        std::string name;
    } programs[] = {
        {{VANTOR_PUB_PATH, "--version"}, "vantor-pub"},
        {{VANTOR_STATUS_PATH, "--version"}, "vantor-status"},
        {{VANTORD_PATH, "--version", "--config=/nonexistent.conf"}, "vantord"},
    };
    for (const auto &p : programs) {
        SCOPED_TRACE(p.name);
        ToolRun run = run_tool(p.argv);
        EXPECT_EQ(0, run.status);
        EXPECT_EQ(p.name + " " + VANTOR_VERSION + "\n", run.out);
        EXPECT_EQ("", run.err);
    }
}

// Each answer once with and once without --async; only the synchronous
// publish gets the service's text from the library.
TEST(VantorPubAnswers, EachAnswerGivesItsResultAndStatus)
{
    const struct {
        const char *name;
        Bytes reply;
        int status;
        const char *sync_err;
        const char *async_err;
    } cases[] = {
        {"ack", puback(true), 0, "", ""},
        {"nack", puback(false), 5, "vantor-pub: VANTOR_REJECTED\n",
         "vantor-pub: VANTOR_REJECTED\n"},
        {"error 3", error_reply(3, "not confirmed in time: %s"), 4,
         "vantor-pub: VANTOR_SERVICE_ERROR_3: not confirmed in time: %s\n",
         "vantor-pub: VANTOR_SERVICE_ERROR_3\n"},
        {"error 9", error_reply(9, "odd"), 5,
         "vantor-pub: VANTOR_REJECTED: odd\n", "vantor-pub: VANTOR_REJECTED\n"},
        {"status to a publish", status_reply(true, true), 5,
         "vantor-pub: VANTOR_REJECTED: Bad reply\n",
         "vantor-pub: VANTOR_REJECTED\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeService svc;
        svc.serve([&](const Bytes &) { return c.reply; });
        ToolRun sync = vantor_pub({"-t", "a/b", "-m", "x", "-q", "1"});
        EXPECT_EQ(c.status, sync.status);
        EXPECT_EQ(c.sync_err, sync.err);
        ToolRun async = vantor_pub({"-t", "a/b", "-m", "x", "--async"});
        EXPECT_EQ(c.status, async.status);
        EXPECT_EQ(c.async_err, async.err);
    }
}

// Distinct payloads tell a later message from a resent one.
TEST(VantorPubAnswers, TheFirstFailureStopsThePublishing)
{
    const std::vector<std::string> modes[] = {
        {},
        {"--async", "--window", "1"},
    };
    for (const auto &mode : modes) {
        SCOPED_TRACE(mode.empty() ? "sync" : "async");
        FakeService svc;
        svc.serve([](const Bytes &req) {
            return puback(is_publish(req) && payload_of(req) != "2");
        });
        std::vector<std::string> args = {"-t", "a/b", "-l", "-v"};
        args.insert(args.end(), mode.begin(), mode.end());
        ToolRun run = vantor_pub(args, lines(5));
        EXPECT_EQ(VANTOR_REJECTED, run.status);
        EXPECT_EQ("message 1: VANTOR_OK\nmessage 2: VANTOR_OK\n"
                  "message 3: VANTOR_REJECTED\n",
                  run.out);
        EXPECT_EQ("vantor-pub: message 3: VANTOR_REJECTED\n", run.err);
        // Under --async the tool then asks for the status (to find out
        // whether the allow lists refused it), which publishes nothing.
        std::set<std::string> sent;
        for (const Bytes &req : svc.served())
            if (is_publish(req))
                sent.insert(payload_of(req));
        EXPECT_EQ((std::set<std::string>{"0", "1", "2"}), sent);
    }
}

// Requests are held unanswered to see how many the tool lets out at once.
// nng resends a held request every second, so the fake may see a request
// again: only new payloads count.
TEST(VantorPubAsync, KeepsAtMostTheWindowInFlight)
{
    FakeService svc;
    auto tool = std::async(std::launch::async, [] {
        return vantor_pub(
            {"-t", "a/b", "-l", "--async", "--window", "4", "-q", "1", "-v"},
            lines(10));
    });

    std::vector<Request> held;
    std::set<std::string> payloads;
    while (payloads.size() < 4) {
        std::optional<Request> req = svc.receive(int(kLongWait.count()));
        ASSERT_TRUE(req.has_value());
        payloads.insert(payload_of(req->bytes()));
        held.push_back(std::move(*req));
    }
    // A fifth distinct request now would break the window.
    while (std::optional<Request> req = svc.receive(300)) {
        EXPECT_EQ(1u, payloads.count(payload_of(req->bytes())));
        held.push_back(std::move(*req));
    }
    for (const Request &req : held)
        svc.reply(req, puback(true));
    svc.serve([](const Bytes &) { return puback(true); });

    ToolRun run = tool.get();
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(10, std::count(run.out.begin(), run.out.end(), '\n'));
    EXPECT_EQ(std::string::npos, run.out.find("message 11"));
    std::set<std::string> all;
    for (const Bytes &req : svc.served())
        all.insert(payload_of(req));
    all.insert(payloads.begin(), payloads.end());
    EXPECT_EQ(10u, all.size());
}

// Only a lower bound on the time: a slow machine may take longer, never
// shorter. Two pauses for three messages, with and without --async.
TEST(VantorPubRepeat, RepeatDelayPausesBetweenMessages)
{
    using Clock = std::chrono::steady_clock;
    const std::vector<std::string> modes[] = {{}, {"--async"}};
    for (const auto &mode : modes) {
        SCOPED_TRACE(mode.empty() ? "sync" : "async");
        FakeService svc;
        svc.serve([](const Bytes &) { return puback(true); });
        std::vector<std::string> args = {
            "-t", "a/b", "-m", "x", "--repeat", "3", "-v", "--repeat-delay",
            "0.4"};
        args.insert(args.end(), mode.begin(), mode.end());
        auto start = Clock::now();
        ToolRun run = vantor_pub(args);
        auto took = Clock::now() - start;
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ("message 1: VANTOR_OK\nmessage 2: VANTOR_OK\n"
                  "message 3: VANTOR_OK\n",
                  run.out);
        EXPECT_GE(took, std::chrono::milliseconds(800));
        EXPECT_EQ(3u, svc.served().size());
    }
}

TEST(VantorStatus, PrintsEachFlagByItsMeaning)
{
    const struct {
        bool flag1, flag2;
        const char *out;
        int check_status;
    } cases[] = {
        {true, false,
         "connected to the broker: yes\naccepting publications: no\n", 6},
        {false, true,
         "connected to the broker: no\naccepting publications: yes\n", 6},
        {true, true,
         "connected to the broker: yes\naccepting publications: yes\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        FakeService svc;
        svc.serve(
            [&](const Bytes &) { return status_reply(c.flag1, c.flag2); });
        ToolRun plain = vantor_status({});
        EXPECT_EQ(0, plain.status);
        EXPECT_EQ(c.out, plain.out);
        ToolRun check = vantor_status({"--check"});
        EXPECT_EQ(c.check_status, check.status);
        EXPECT_EQ(c.out, check.out);
    }
}

TEST(VantorStatus, AnErrorReplyGivesItsResultAndText)
{
    FakeService svc;
    svc.serve([](const Bytes &) { return error_reply(1, "not yet"); });
    ToolRun run = vantor_status({});
    EXPECT_EQ(VANTOR_SERVICE_ERROR_1, run.status);
    EXPECT_EQ("vantor-status: VANTOR_SERVICE_ERROR_1: not yet\n", run.err);
    EXPECT_EQ("", run.out);
}

TEST(VantorStatus, WaitAsksAgainUntilBothFlagsAreSet)
{
    FakeService svc;
    std::atomic<int> asked{0};
    svc.serve([&](const Bytes &) { return status_reply(true, ++asked > 2); });
    ToolRun run = vantor_status({"--wait", "20"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("connected to the broker: yes\naccepting publications: yes\n",
              run.out);
    EXPECT_GE(svc.served().size(), 3u);
}

TEST(VantorStatus, WaitGivesUpAtItsBound)
{
    FakeService svc;
    svc.serve([](const Bytes &) { return status_reply(true, false); });
    ToolRun run = vantor_status({"--wait", "1"});
    EXPECT_EQ(6, run.status);
    EXPECT_EQ("connected to the broker: yes\naccepting publications: no\n",
              run.out);
}

} // namespace
