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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/fake_service.h"
#include "tool_paths.h"
#include "vantor.h"
#include "vantor_messages_generated.h"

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
        {{"-t", "a", "-m", "x", "--user-property", "novalue"},
         64,
         "--user-property needs NAME=VALUE, not 'novalue'"},
        {{"-t", "a", "-m", "x", "--expiry", "0"}, 64, "--expiry needs"},
        {{"-t", "a", "-m", "x", "--expiry", "4294967296"},
         64,
         "--expiry needs"},
        {{"-t", "a", "-m", "x", "--expiry", "1.5"}, 64, "--expiry needs"},
        {{"-t", "a", "-m", "x", "--response-topic", "r/#"},
         64,
         "vantor-pub: Bad parameter: response topic holds '+' or '#'"},
        {{"-t", "a", "-m", "x", "--content-type", "\xff"},
         64,
         "vantor-pub: Bad parameter: content type is not UTF-8"},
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

// The MQTT 5 properties of the command line reach the service on every
// message, with and without --async; a broker that drops them is named in
// one last line, and a failure's text is the outcome's.
TEST(VantorPubProperties, EveryMessageCarriesThemAndADropIsSaid)
{
    const std::vector<std::string> props = {"-t",
                                            "a/b",
                                            "-m",
                                            "x",
                                            "-q",
                                            "1",
                                            "--repeat",
                                            "2",
                                            "--expiry",
                                            "60",
                                            "--content-type",
                                            "text/plain",
                                            "--user-property",
                                            "serial=A17",
                                            "--user-property",
                                            "k=v=w",
                                            "--user-property",
                                            "serial=B2",
                                            "--response-topic",
                                            "re/ply",
                                            "--correlation-data",
                                            "id-7"};
    const std::vector<std::pair<std::string, std::string>> users = {
        {"serial", "A17"}, {"k", "v=w"}, {"serial", "B2"}};
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "--async" : "waiting");
        FakeService svc;
        svc.serve([](const Bytes &) { return puback_dropped(true, false); });
        std::vector<std::string> args = props;
        if (async)
            args.push_back("--async");
        ToolRun run = vantor_pub(args);
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ("vantor-pub: 2 of 2 messages sent without the MQTT 5 "
                  "properties: vantord's broker speaks MQTT 3.1.1\n",
                  run.err);
        std::vector<Bytes> served = svc.served();
        ASSERT_EQ(2u, served.size());
        for (const Bytes &req : served) {
            Bytes body(req.begin(), req.end() - 2);
            const auto *m =
                flatbuffers::GetRoot<vantor::wire::PubMsg>(body.data());
            EXPECT_EQ(60u, m->expiry());
            ASSERT_TRUE(m->content_type() && m->response_topic() &&
                        m->correlation_data() && m->user_properties());
            EXPECT_EQ("text/plain", m->content_type()->str());
            EXPECT_EQ("re/ply", m->response_topic()->str());
            EXPECT_EQ("id-7", std::string(m->correlation_data()->begin(),
                                          m->correlation_data()->end()));
            std::vector<std::pair<std::string, std::string>> got;
            for (const auto *p : *m->user_properties())
                got.emplace_back(p->name()->str(), p->value()->str());
            EXPECT_EQ(users, got);
            EXPECT_EQ("x", payload_of(req));
        }
    }
    FakeService svc;
    svc.serve([](const Bytes &) {
        return error_reply_not_published(1, "not connected to the MQTT broker");
    });
    for (const char *mode : {"", "--async"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = {"-t", "a", "-m", "x", "--expiry", "5"};
        if (*mode != '\0')
            args.push_back(mode);
        ToolRun run = vantor_pub(args);
        EXPECT_EQ(VANTOR_SERVICE_ERROR_1, run.status);
        EXPECT_EQ("vantor-pub: VANTOR_SERVICE_ERROR_1: not connected to the "
                  "MQTT broker\n",
                  run.err);
    }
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

// The modes a stream of messages goes out in; under --async a window of 1
// keeps the outcomes, and so the lines, in order.
const std::vector<std::string> kStreamModes[] = {
    {},
    {"--async", "--window", "1"},
};

std::string mode_name(const std::vector<std::string> &mode)
{
    return mode.empty() ? "sync" : "async";
}

// A vantord whose store took some of the messages: each publish with a
// payload in `stored` is acknowledged as stored, one in `refused` refused,
// one in `failed` answered with error code 3, and the rest confirmed.
FakeService::Responder store_answers(std::set<std::string> stored,
                                     std::set<std::string> refused = {},
                                     std::set<std::string> failed = {})
{
    return [=](const Bytes &req) -> std::optional<Bytes> {
        if (!is_publish(req))
            return status_reply(true, true);
        std::string p = payload_of(req);
        if (failed.count(p))
            return error_reply(3, "outbox full");
        return puback(refused.count(p) == 0, stored.count(p) != 0);
    };
}

const char *const kStoredNote = " (stored by vantord, not yet confirmed by "
                                "the broker)";

// A stored message is acknowledged: the exit status stays 0, and one last
// line says how many were stored; -v marks each.
TEST(VantorPubStored, OneLineAtTheEndSaysHowManyWereStored)
{
    for (const auto &mode : kStreamModes) {
        SCOPED_TRACE(mode_name(mode));
        FakeService svc;
        svc.serve(store_answers({"1", "3", "x"}));
        auto args = [&](std::vector<std::string> a) {
            a.insert(a.begin(), {"-t", "a/b", "-q", "1"});
            a.insert(a.end(), mode.begin(), mode.end());
            return a;
        };

        ToolRun lines5 = vantor_pub(args({"-l"}), lines(5));
        EXPECT_EQ(0, lines5.status);
        EXPECT_EQ("", lines5.out);
        EXPECT_EQ("vantor-pub: 2 of 5 messages stored by vantord, not yet "
                  "confirmed by the broker\n",
                  lines5.err);

        ToolRun verbose = vantor_pub(args({"-l", "-v"}), lines(5));
        EXPECT_EQ(0, verbose.status);
        EXPECT_EQ(std::string("message 1: VANTOR_OK\nmessage 2: VANTOR_OK") +
                      kStoredNote +
                      "\nmessage 3: VANTOR_OK\nmessage 4: "
                      "VANTOR_OK" +
                      kStoredNote + "\nmessage 5: VANTOR_OK\n",
                  verbose.out);
        EXPECT_EQ(lines5.err, verbose.err);

        ToolRun one = vantor_pub(args({"-m", "x", "-v"}));
        EXPECT_EQ(0, one.status);
        EXPECT_EQ(std::string("VANTOR_OK") + kStoredNote + "\n", one.out);
        EXPECT_EQ("vantor-pub: the message was stored by vantord, not yet "
                  "confirmed by the broker\n",
                  one.err);

        ToolRun quiet = vantor_pub(args({"-m", "x", "--quiet"}));
        EXPECT_EQ(0, quiet.status);
        EXPECT_EQ("", quiet.err);

        // Every message confirmed: as quiet as ever.
        ToolRun confirmed = vantor_pub(args({"-l"}), "7\n8\n");
        EXPECT_EQ(0, confirmed.status);
        EXPECT_EQ("", confirmed.err);
    }
}

TEST(VantorPubKeepGoing, GoesOnAfterAFailureAndCountsThem)
{
    for (const auto &mode : kStreamModes) {
        SCOPED_TRACE(mode_name(mode));
        auto args = [&](std::vector<std::string> a) {
            a.insert(a.begin(), {"-t", "a/b", "-q", "1"});
            a.insert(a.end(), mode.begin(), mode.end());
            return a;
        };
        // Line 2 is answered with error code 3, line 4 refused: the status
        // is the first failure's.
        auto svc = std::make_unique<FakeService>();
        svc->serve(store_answers({"0"}, {"3"}, {"1"}));
        ToolRun run = vantor_pub(args({"-l", "--keep-going"}), lines(6));
        EXPECT_EQ(VANTOR_SERVICE_ERROR_3, run.status);
        EXPECT_EQ(std::string("vantor-pub: message 2: VANTOR_SERVICE_ERROR_3") +
                      (mode.empty() ? ": outbox full" : "") +
                      "\nvantor-pub: message 4: VANTOR_REJECTED\n"
                      "vantor-pub: 1 of 6 messages stored by vantord, not yet "
                      "confirmed by the broker\n"
                      "vantor-pub: 2 of 6 lines failed\n",
                  run.err);
        std::set<std::string> sent;
        for (const Bytes &req : svc->served())
            if (is_publish(req))
                sent.insert(payload_of(req));
        EXPECT_EQ(6u, sent.size());

        // Without it, the first failure stops the publishing as before,
        // and no count of failures follows.
        ToolRun stop = vantor_pub(args({"-l"}), lines(6));
        EXPECT_EQ(VANTOR_SERVICE_ERROR_3, stop.status);
        EXPECT_EQ(std::string("vantor-pub: message 2: VANTOR_SERVICE_ERROR_3") +
                      (mode.empty() ? ": outbox full" : "") +
                      "\nvantor-pub: 1 of 2 messages stored by vantord, not "
                      "yet confirmed by the broker\n",
                  stop.err);
        svc.reset(); // the endpoint is the next one's

        // --repeat counts messages.
        FakeService repeat_svc;
        std::atomic<int> publishes{0};
        repeat_svc.serve([&](const Bytes &req) -> std::optional<Bytes> {
            if (!is_publish(req))
                return status_reply(true, true);
            return puback(++publishes != 2);
        });
        ToolRun repeat =
            vantor_pub(args({"-m", "x", "--repeat", "4", "--keep-going"}));
        EXPECT_EQ(VANTOR_REJECTED, repeat.status);
        EXPECT_EQ("vantor-pub: message 2: VANTOR_REJECTED\n"
                  "vantor-pub: 1 of 4 messages failed\n",
                  repeat.err);
        EXPECT_EQ(4, publishes.load());
        // All of them fine: nothing to say.
        ToolRun fine =
            vantor_pub(args({"-m", "x", "--repeat", "3", "--keep-going"}));
        EXPECT_EQ(0, fine.status);
        EXPECT_EQ("", fine.err);
    }
}

// --quiet leaves out the count of failures with the rest.
TEST(VantorPubKeepGoing, QuietLeavesOnlyTheStatus)
{
    FakeService svc;
    svc.serve(store_answers({}, {"0", "1"}));
    ToolRun run =
        vantor_pub({"-t", "a/b", "-l", "--keep-going", "--quiet"}, lines(3));
    EXPECT_EQ(VANTOR_REJECTED, run.status);
    EXPECT_EQ("", run.err);
    EXPECT_EQ("", run.out);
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

// What vantord 0.2.0 might send, and what --stats makes of it.
const std::string kStatsJson =
    "{\"version\":\"0.2.0\",\"uptime_s\":90061,"
    "\"publications\":{\"received\":120,\"confirmed\":100,"
    "\"refused\":{\"not_connected\":5,\"invalid\":3,\"overloaded\":1,"
    "\"withdrawn\":2,\"unconfirmed\":4,\"lost\":0,\"by_broker\":1,"
    "\"not_allowed\":2},\"stored\":0,\"expired\":0},"
    "\"replies_sent\":150,"
    "\"clients\":{\"connected\":1,\"accepted\":42,"
    "\"refused\":{\"limits\":7,\"protocol\":1,\"timeouts\":0}},"
    "\"broker\":{\"connected\":false,\"since\":\"2026-12-24T13:00:00Z\","
    "\"connects\":3,\"losses\":2,"
    "\"last_failure\":\"cannot connect to the MQTT broker at b:1883: "
    "Connection \\\"refused\\\" \\u00e9\","
    "\"last_failure_at\":\"2026-12-24T13:00:05Z\"},"
    "\"outbox\":{\"messages\":2,\"bytes\":18446744073709551615,"
    "\"in_window\":2}}";

const char *kStatsReadable =
    "vantord 0.2.0, up 1 d 1 h 1 min\n"
    "\n"
    "broker\n"
    "  connected           no, since 2026-12-24T13:00:00Z\n"
    "  connects            3\n"
    "  losses              2\n"
    "  last failure        2026-12-24T13:00:05Z: cannot connect to the MQTT "
    "broker at b:1883: Connection \"refused\" \xc3\xa9\n"
    "\n"
    "publications\n"
    "  received            120\n"
    "  confirmed           100\n"
    "  refused             18\n"
    "    not connected     5\n"
    "    invalid           3\n"
    "    overloaded        1\n"
    "    withdrawn         2\n"
    "    unconfirmed       4\n"
    "    lost              0\n"
    "    by the broker     1\n"
    "    not allowed       2\n"
    "  unanswered          2\n"
    "  stored              0\n"
    "  expired             0\n"
    "\n"
    "outbox\n"
    "  messages            2\n"
    "  bytes               18446744073709551615\n"
    "  in the window       2\n"
    "\n"
    "clients\n"
    "  connected           1\n"
    "  accepted            42\n"
    "  refused             8\n"
    "    limits            7\n"
    "    protocol          1\n"
    "    timeouts          0\n"
    "\n"
    "replies sent          150\n";

Bytes stats_reply(const std::string &json)
{
    return frame(Bytes(json.begin(), json.end()), 4);
}

bool is_stats_request(const Bytes &req)
{
    return req == Bytes{0x00, 0x04};
}

// A vantord that knows the stats, or one from before them, which answers
// them as it answers any request type it does not know.
FakeService::Responder service(bool connected, const std::string &json,
                               bool knows_stats = true)
{
    return [=](const Bytes &req) -> std::optional<Bytes> {
        if (!is_stats_request(req))
            return status_reply(connected, connected);
        if (!knows_stats)
            return error_reply(2, "unknown request type 4");
        return stats_reply(json);
    };
}

TEST(VantorStatusStats, StatsAreReadableAndJsonIsAsSent)
{
    FakeService svc;
    svc.serve(service(false, kStatsJson));
    ToolRun readable = vantor_status({"--stats"});
    EXPECT_EQ(0, readable.status) << readable.err;
    EXPECT_EQ(kStatsReadable, readable.out);
    EXPECT_EQ("", readable.err);

    for (const char *json : {"--json", "-j"}) {
        ToolRun run = vantor_status({json});
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ(kStatsJson + "\n", run.out);
    }
    // --json wins; nothing but the stats is asked for.
    EXPECT_EQ(kStatsJson + "\n", vantor_status({"-s", "-j"}).out);
    EXPECT_EQ("", vantor_status({"--stats", "--quiet"}).out);
    for (const Bytes &req : svc.served())
        EXPECT_TRUE(is_stats_request(req));
}

// Members a vantord leaves out, or of another kind, show as "-", and sums
// that would need them too.
TEST(VantorStatusStats, WhatIsMissingShowsAsADash)
{
    FakeService svc;
    svc.serve(service(true, "{\"version\":\"9\",\"broker\":"
                            "{\"connected\":true,\"losses\":\"x\"},"
                            "\"publications\":{\"received\":1,"
                            "\"confirmed\":1}}"));
    ToolRun run = vantor_status({"--stats"});
    EXPECT_EQ(0, run.status) << run.err;
    for (const char *line :
         {"vantord 9\n\n", "  connected           yes, since -\n",
          "  losses              -\n", "  last failure        none\n",
          "  refused             -\n", "  unanswered          -\n",
          "\nreplies sent          -\n"})
        EXPECT_NE(std::string::npos, run.out.find(line)) << line << run.out;
}

// The broker in use, when the stats name it, under "connected".
TEST(VantorStatusStats, TheBrokerInUseIsNamed)
{
    FakeService svc;
    svc.serve(service(true, "{\"broker\":{\"connected\":true,\"address\":"
                            "\"b.example:1883 (10.0.0.2)\"}}"));
    ToolRun run = vantor_status({"--stats"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_NE(run.out.find("  connected           yes, since -\n"
                           "  to                  b.example:1883 (10.0.0.2)\n"),
              std::string::npos)
        << run.out;
}

TEST(VantorStatusStats, AnOldVantordDoesNotSupportThem)
{
    FakeService svc;
    svc.serve(service(false, "", false));
    for (const char *option : {"--stats", "--json"}) {
        SCOPED_TRACE(option);
        ToolRun run = vantor_status({option});
        EXPECT_EQ(VANTOR_SERVICE_ERROR_2, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_EQ("vantor-status: statistics are not supported by this "
                  "vantord (VANTOR_SERVICE_ERROR_2: unknown request type 4)\n",
                  run.err);
        ToolRun quiet = vantor_status({option, "--quiet"});
        EXPECT_EQ(VANTOR_SERVICE_ERROR_2, quiet.status);
        EXPECT_EQ("", quiet.err);
    }
    // Its status still shows, without the reason it cannot give.
    ToolRun plain = vantor_status({});
    EXPECT_EQ(0, plain.status);
    EXPECT_EQ("connected to the broker: no\naccepting publications: no\n",
              plain.out);
}

TEST(VantorStatusStats, OtherFailuresGiveTheirResult)
{
    const struct {
        const char *name;
        Bytes reply;
        int status;
        const char *err;
    } cases[] = {
        {"not allowed", error_reply(4, "not allowed: uid 7"), VANTOR_REJECTED,
         "vantor-status: VANTOR_REJECTED: not allowed: uid 7\n"},
        {"not UTF-8", stats_reply("{\"a\":\"\xff\"}"), VANTOR_FAILED,
         "vantor-status: VANTOR_FAILED: Deserialization fails\n"},
        {"a status instead", status_reply(true, true), VANTOR_REJECTED,
         "vantor-status: VANTOR_REJECTED: Bad reply\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeService svc;
        svc.serve([&](const Bytes &) { return c.reply; });
        ToolRun run = vantor_status({"--stats"});
        EXPECT_EQ(c.status, run.status);
        EXPECT_EQ(c.err, run.err);
        EXPECT_EQ("", run.out);
    }
}

// UTF-8, so the library hands them out, but no JSON object: --stats cannot
// show them, --json passes them on as they came.
TEST(VantorStatusStats, AnswersThatAreNoJsonObject)
{
    const struct {
        std::string body;
        size_t at;
    } cases[] = {
        {"{", 1},
        {"[1,2]", 5},
        {"{\"a\":1} {}", 8},
        {"{\"a\":01}", 6},
        {"{\"a\":\"\\x\"}", 7},
        {"{\"a\":\"\\ud800\"}", 12},
        {"{\"a\":\"tab\there\"}", 10},
        {"{\"a\":tru}", 5},
        {std::string(100, '[') + std::string(100, ']'), 65},
        {"not json at all", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        FakeService svc;
        svc.serve([&](const Bytes &) { return stats_reply(c.body); });
        ToolRun run = vantor_status({"--stats"});
        EXPECT_EQ(VANTOR_REJECTED, run.status);
        EXPECT_EQ("vantor-status: the statistics vantord sent are not a JSON "
                  "object (at byte " +
                      std::to_string(c.at) + ")\n",
                  run.err);
        EXPECT_EQ("", run.out);
        ToolRun json = vantor_status({"--json"});
        EXPECT_EQ(0, json.status);
        EXPECT_EQ(c.body + "\n", json.out);
    }
}

// Not connected, the plain output says since when and why; --check, the
// form for scripts, shows the flags alone and asks for nothing more.
TEST(VantorStatusStats, NotConnectedSaysWhyUnlessChecking)
{
    const struct {
        const char *name;
        bool connected;
        std::string json;
        const char *out;
    } cases[] = {
        {"with a failure", false, kStatsJson,
         "connected to the broker: no\n"
         "  not connected since 2026-12-24T13:00:00Z\n"
         "  last failure at 2026-12-24T13:00:05Z: cannot connect to the MQTT "
         "broker at b:1883: Connection \"refused\" \xc3\xa9\n"
         "accepting publications: no\n"},
        {"before any failure", false,
         "{\"broker\":{\"connected\":false,\"since\":"
         "\"2026-12-24T12:00:00Z\",\"last_failure\":null}}",
         "connected to the broker: no\n"
         "  not connected since 2026-12-24T12:00:00Z\n"
         "accepting publications: no\n"},
        // The stats may have seen the connection come back meanwhile.
        {"connected meanwhile", false,
         "{\"broker\":{\"connected\":true,\"since\":\"2026-12-24T12:00:00Z\"}}",
         "connected to the broker: no\naccepting publications: no\n"},
        {"stats that are no JSON", false, "{",
         "connected to the broker: no\naccepting publications: no\n"},
        {"connected", true, kStatsJson,
         "connected to the broker: yes\naccepting publications: yes\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeService svc;
        svc.serve(service(c.connected, c.json));
        ToolRun plain = vantor_status({});
        EXPECT_EQ(0, plain.status) << plain.err;
        EXPECT_EQ(c.out, plain.out);
        size_t asked = 0;
        for (const Bytes &req : svc.served())
            asked += is_stats_request(req);
        EXPECT_EQ(c.connected ? 0u : 1u, asked);
    }
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--check"}, {"--wait", "1"}, {"--quiet"}}) {
        SCOPED_TRACE(args[0]);
        FakeService svc;
        svc.serve(service(false, kStatsJson));
        ToolRun run = vantor_status(args);
        EXPECT_EQ(args[0] == "--quiet" ? 0 : 6, run.status);
        EXPECT_EQ(args[0] == "--quiet"
                      ? ""
                      : "connected to the broker: no\naccepting publications: "
                        "no\n",
                  run.out);
        for (const Bytes &req : svc.served())
            EXPECT_FALSE(is_stats_request(req));
    }
}

// What a vantord with a durable store adds: the store's own object and
// the counters of what it kept, refused, expired and dropped.
std::string store_stats(const std::string &store)
{
    return "{\"version\":\"0.3.0\",\"uptime_s\":10,"
           "\"publications\":{\"received\":50,\"confirmed\":20,"
           "\"refused\":{\"not_connected\":0,\"invalid\":1,\"overloaded\":0,"
           "\"withdrawn\":0,\"unconfirmed\":0,\"lost\":0,\"by_broker\":0,"
           "\"not_allowed\":0,\"store_full\":2,\"not_stored\":1},"
           "\"stored\":12,\"expired\":3,\"dropped\":1},"
           "\"broker\":{\"connected\":false,\"since\":\"2026-12-24T13:00:00Z\","
           "\"last_failure\":null},"
           "\"outbox\":{\"messages\":0,\"bytes\":0,\"in_window\":0}" +
           (store.empty() ? "" : ",\"store\":" + store) + "}";
}

const char *const kStoreOn =
    "{\"enabled\":true,\"messages\":8,\"bytes\":2048,\"oldest_age_s\":125,"
    "\"max_bytes\":1048576,\"max_age_s\":604800,\"full\":true}";
const char *const kStoreEmpty =
    "{\"enabled\":true,\"messages\":0,\"bytes\":0,\"oldest_age_s\":null,"
    "\"max_bytes\":1048576,\"max_age_s\":604800,\"full\":false}";
const char *const kStoreOff =
    "{\"enabled\":false,\"messages\":0,\"bytes\":0,\"oldest_age_s\":null,"
    "\"max_bytes\":0,\"max_age_s\":0,\"full\":false}";

// The refusals for want of room in the store are refusals like the others,
// a stored publication is answered, and the store shows its depth.
TEST(VantorStatusStats, TheStoreShowsWhatItHolds)
{
    const struct {
        const char *name;
        std::string json;
        std::string shows;
    } cases[] = {
        {"on", store_stats(kStoreOn),
         "publications\n"
         "  received            50\n"
         "  confirmed           20\n"
         "  refused             4\n"
         "    not connected     0\n"
         "    invalid           1\n"
         "    overloaded        0\n"
         "    withdrawn         0\n"
         "    unconfirmed       0\n"
         "    lost              0\n"
         "    by the broker     0\n"
         "    not allowed       0\n"
         "    store full        2\n"
         "    not stored        1\n"
         "  unanswered          14\n"
         "  stored              12\n"
         "  expired             3\n"
         "  dropped             1\n"
         "\n"
         "outbox\n"
         "  messages            0\n"
         "  bytes               0\n"
         "  in the window       0\n"
         "\n"
         "store\n"
         "  messages            8\n"
         "  bytes               2048\n"
         "  oldest              2 min 5 s\n"
         "  full                yes\n"
         "  max bytes           1048576\n"
         "  max age             7 d 0 h 0 min\n"
         "\n"
         "clients\n"},
        {"empty", store_stats(kStoreEmpty),
         "store\n"
         "  messages            0\n"
         "  bytes               0\n"
         "  oldest              none\n"
         "  full                no\n"},
        {"off", store_stats(kStoreOff),
         "  in the window       0\n"
         "\n"
         "store                 off\n"
         "\n"
         "clients\n"},
        // A vantord that knows the counters but sends no store object.
        {"no store object", store_stats(""),
         "  in the window       0\n"
         "\n"
         "clients\n"},
        // A store counter of another kind spoils its sum, as any other.
        {"a counter that is no number",
         "{\"publications\":{\"received\":5,\"confirmed\":1,\"refused\":{"
         "\"not_connected\":0,\"invalid\":0,\"overloaded\":0,\"withdrawn\":0,"
         "\"unconfirmed\":0,\"lost\":0,\"by_broker\":0,\"not_allowed\":0,"
         "\"store_full\":\"x\"},\"stored\":0,\"expired\":0}}",
         "  refused             -\n"
         "    not connected     0\n"
         "    invalid           0\n"
         "    overloaded        0\n"
         "    withdrawn         0\n"
         "    unconfirmed       0\n"
         "    lost              0\n"
         "    by the broker     0\n"
         "    not allowed       0\n"
         "    store full        -\n"
         "  unanswered          -\n"
         "  stored              0\n"
         "  expired             0\n"
         "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeService svc;
        svc.serve(service(false, c.json));
        ToolRun run = vantor_status({"--stats"});
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_NE(std::string::npos, run.out.find(c.shows)) << run.out;
    }
    // What an older vantord sends shows no store and no store counter.
    FakeService svc;
    svc.serve(service(false, kStatsJson));
    std::string old = vantor_status({"--stats"}).out;
    for (const char *absent :
         {"\nstore", "store full", "not stored", "dropped"})
        EXPECT_EQ(std::string::npos, old.find(absent)) << absent;
}

// Not connected, the plain output also says whether what is published
// meanwhile is kept.
TEST(VantorStatusStats, NotConnectedSaysWhatTheStoreHolds)
{
    const struct {
        const char *name;
        std::string store;
        const char *line;
    } cases[] = {
        {"on", kStoreOn,
         "  store: 8 messages, 2048 bytes, the oldest 2 min 5 s old, full\n"},
        {"empty", kStoreEmpty, "  store: 0 messages, 0 bytes\n"},
        {"off", kStoreOff, "  store: off\n"},
        {"no store object", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeService svc;
        svc.serve(service(false, store_stats(c.store)));
        ToolRun run = vantor_status({});
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ(std::string("connected to the broker: no\n"
                              "  not connected since 2026-12-24T13:00:00Z\n") +
                      c.line + "accepting publications: no\n",
                  run.out);
    }
}

TEST(VantorStatusStats, StatsAreNoCheck)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--stats", "--check"},
          {"--json", "-c"},
          {"--stats", "--wait", "2"}}) {
        ToolRun run = vantor_status(args);
        EXPECT_EQ(64, run.status);
        EXPECT_NE(std::string::npos,
                  run.err.find("--stats and --json cannot be used with "
                               "--check or --wait"))
            << run.err;
    }
}

} // namespace
