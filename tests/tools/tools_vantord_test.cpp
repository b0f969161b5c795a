// vantor-pub and vantor-status against a real vantord and a real mosquitto
// broker: what the tools send arrives at a subscriber byte for byte with
// its qos and retain flag, and what vantord answers becomes their output
// and exit status; when vantord turns them away, they say why.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "json_reader.h"
#include "tool_paths.h"
#include "vantor.h"

namespace
{

using namespace vt;

std::string text(const Bytes &payload)
{
    return std::string(payload.begin(), payload.end());
}

int line_count(const std::string &text)
{
    return int(std::count(text.begin(), text.end(), '\n'));
}

std::vector<std::string> payloads(const std::vector<Message> &got)
{
    std::vector<std::string> out;
    for (const Message &m : got)
        out.push_back(text(m.payload));
    return out;
}

class ToolsOnVantord : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(wait_connected(true)) << vantord_.log();
    }

    Mosquitto broker_;
    Vantord vantord_{{"--broker-port=" + std::to_string(broker_.port()),
                      "--max-payload", "4K"}};
    TempDir dir_;
};

TEST_F(ToolsOnVantord, EveryPayloadSourceArrivesByteForByte)
{
    const std::string binary("\0\x01\xff\n\r\nend", 9);
    std::vector<std::string> many;
    std::string many_lines;
    for (int i = 0; i < 200; i++) {
        many.push_back("line " + std::to_string(i));
        many_lines += many.back() + "\n";
    }
    std::sort(many.begin(), many.end());
    // Bytes go through unchanged whatever the locale's charset, also UTF-8
    // under the C locale.
    setenv("LC_ALL", "C", 1);

    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> expect;
        bool any_order;
    } cases[] = {
        {"message", {"-m", "hello world"}, "", {"hello world"}, false},
        {"grüße", {"-m", "✓ über"}, "", {"✓ über"}, false},
        {"null", {"-n"}, "", {""}, false},
        {"file", {"-f", dir_.write("payload", binary)}, "", {binary}, false},
        {"stdin", {"-s"}, binary, {binary}, false},
        {"lines", {"-l"}, "one\n\nthree", {"one", "", "three"}, false},
        {"repeat",
         {"-m", "again", "--repeat", "3"},
         "",
         {"again", "again", "again"},
         false},
        {"async lines",
         {"-l", "--async", "--window", "8", "-q", "1"},
         many_lines,
         many,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string topic = std::string("tools/") + c.name;
        Subscriber sub(broker_.port(), topic);
        std::vector<std::string> args = {"-t", topic};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = vantor_pub(args, c.input);
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ("", run.err);
        EXPECT_EQ("", run.out);

        std::vector<Message> got = sub.wait_for(c.expect.size());
        std::vector<std::string> seen = payloads(got);
        if (c.any_order)
            std::sort(seen.begin(), seen.end());
        EXPECT_EQ(c.expect, seen);
        for (const Message &m : got)
            EXPECT_EQ(topic, m.topic);
    }
}

// Many qos 2 messages in flight at once, far more than mosquitto takes from
// one client (its max_inflight_messages, 20). A broker over that quota
// drops a message yet completes its handshake, so only the subscriber can
// show the loss.
TEST_F(ToolsOnVantord, AsyncBeyondTheBrokersInflightQuotaLosesNothing)
{
    Subscriber sub(broker_.port(), "tools/many");
    ToolRun run = vantor_pub({"-t", "tools/many", "-n", "-q", "2", "--async",
                              "--window", "500", "--repeat", "1000"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(1000u, sub.wait_for(1000).size());
}

TEST_F(ToolsOnVantord, QosAndRetainReachTheBroker)
{
    for (int qos = 0; qos <= 2; qos++) {
        SCOPED_TRACE(qos);
        std::string topic = "tools/qos" + std::to_string(qos);
        Subscriber live(broker_.port(), topic);
        ToolRun run = vantor_pub(
            {"-t", topic, "-m", "kept", "-q", std::to_string(qos), "-r"});
        ASSERT_EQ(0, run.status) << run.err;
        std::vector<Message> now = live.wait_for(1);
        ASSERT_EQ(1u, now.size());
        EXPECT_EQ(qos, now[0].qos);

        // Only a retained message reaches a subscriber that comes later.
        Subscriber late(broker_.port(), topic);
        std::vector<Message> kept = late.wait_for(1);
        ASSERT_EQ(1u, kept.size());
        EXPECT_EQ("kept", text(kept[0].payload));
        EXPECT_TRUE(kept[0].retain);
        EXPECT_EQ(qos, kept[0].qos);
    }
}

TEST_F(ToolsOnVantord, RefusedRequestsExitWithTheirResult)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"wildcard topic", {"-t", "tools/+", "-m", "x"}},
        {"payload over --max-payload",
         {"-t", "tools/big", "-f", dir_.write("big", std::string(5000, 'b'))}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun sync = vantor_pub(c.args);
        EXPECT_EQ(VANTOR_SERVICE_ERROR_2, sync.status);
        // The service's own text follows the result's name.
        EXPECT_TRUE(
            starts_with(sync.err, "vantor-pub: VANTOR_SERVICE_ERROR_2: "))
            << sync.err;
        EXPECT_GT(sync.err.size(), 37u);

        std::vector<std::string> args = c.args;
        args.push_back("--async");
        ToolRun async = vantor_pub(args);
        EXPECT_EQ(VANTOR_SERVICE_ERROR_2, async.status);
        EXPECT_EQ("vantor-pub: VANTOR_SERVICE_ERROR_2\n", async.err);
    }
}

TEST_F(ToolsOnVantord, StatusShowsAServiceThatIsReady)
{
    const std::vector<std::string> variants[] = {{}, {"--check"}};
    for (const auto &args : variants) {
        ToolRun run = vantor_status(args);
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ("connected to the broker: yes\naccepting publications: yes\n",
                  run.out);
    }
}

TEST_F(ToolsOnVantord, ABrokerOutageShowsInBothTools)
{
    broker_.stop();
    ASSERT_TRUE(wait_connected(false)) << vantord_.log();

    // Since when and why, between the flags; the last failure is the
    // loss or an attempt to come back that failed since.
    ToolRun status = vantor_status({});
    EXPECT_EQ(0, status.status) << status.err;
    const std::string at =
        "the MQTT broker at 127.0.0.1:" + std::to_string(broker_.port());
    std::vector<std::string> lines;
    for (size_t from = 0, nl;
         (nl = status.out.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(status.out.substr(from, nl - from));
    ASSERT_EQ(5u, lines.size()) << status.out;
    EXPECT_EQ("connected to the broker: no", lines[0]);
    // "  not connected since 2026-12-24T13:13:52Z"
    EXPECT_TRUE(starts_with(lines[1], "  not connected since 20"));
    EXPECT_EQ(42u, lines[1].size()) << lines[1];
    // "  last failure at 2026-12-24T13:13:52Z: " and the failure.
    EXPECT_TRUE(starts_with(lines[2], "  last failure at 20")) << lines[2];
    std::string why = lines[2].substr(std::min<size_t>(40, lines[2].size()));
    EXPECT_TRUE(starts_with(why, "lost the connection to " + at + ": ") ||
                starts_with(why, "cannot connect to " + at + ": "))
        << lines[2];
    // Without a store, what is published meanwhile is refused.
    EXPECT_EQ("  store: off", lines[3]);
    EXPECT_EQ("accepting publications: no", lines[4]);
    ToolRun check = vantor_status({"--check"});
    EXPECT_EQ(6, check.status);
    EXPECT_EQ("connected to the broker: no\naccepting publications: no\n",
              check.out);

    ToolRun pub = vantor_pub({"-t", "tools/outage", "-m", "x", "-q", "1"});
    EXPECT_EQ(VANTOR_SERVICE_ERROR_1, pub.status);
    EXPECT_TRUE(starts_with(pub.err, "vantor-pub: VANTOR_SERVICE_ERROR_1: "))
        << pub.err;
}

// vantord turning the tools away. Each case starts its own vantord; none
// needs the broker, which is there all the same.
class ToolsTurnedAway : public testing::Test
{
  protected:
    std::vector<std::string> args(std::vector<std::string> more) const
    {
        more.push_back("--broker-port=" + std::to_string(broker_.port()));
        return more;
    }

    Mosquitto broker_;
};

std::string user_name(uid_t uid)
{
    const struct passwd *pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    const struct group *gr = getgrgid(gid);
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

// The tools as nobody, with no group of the socket's or the directory's;
// the test itself is root.
TEST_F(ToolsTurnedAway, APermissionDeniedNamesTheGroupToJoin)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tools as another user";
    const RunAs nobody{65534, 65534};
    for (const char *tool : {VANTOR_PUB_PATH, VANTOR_STATUS_PATH}) {
        if (!runnable_by(nobody, tool))
            GTEST_SKIP() << "uid 65534 cannot run " << tool
                         << ": a directory on the way is closed to other "
                            "users";
    }
    const gid_t kGroup = 1; // daemon on Debian: nobody is not in it
    const std::string user = user_name(nobody.uid);
    const std::string group = group_name(kGroup);
    const std::string join =
        "join it (adduser " + user + " " + group + ") and log in again";
    const struct {
        const char *name;
        std::vector<std::string> vantord_args;
        bool group_directory; // /run/vantord of kGroup, mode 0750
        std::string cause;    // empty: nobody gets in
    } cases[] = {
        {"a socket anyone may use", {"--socket-mode=0666"}, false, ""},
        {"a socket of a group",
         {"--socket-group=" + std::to_string(kGroup)},
         false,
         "permission denied on /run/vantord/.reqsock: it belongs to group " +
             group + "; " + join},
        {"a socket of its owner alone",
         {"--socket-mode=0600"},
         false,
         "permission denied on /run/vantord/.reqsock: mode 0600, owner " +
             user_name(0) + ", group " + group_name(0)},
        {"a directory of a group",
         {"--socket-mode=0666"},
         true,
         "permission denied on /run/vantord: it belongs to group " + group +
             "; " + join},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Vantord vantord(args(c.vantord_args));
        if (c.group_directory) {
            ASSERT_EQ(0, chown("/run/vantord", uid_t(-1), kGroup));
            ASSERT_EQ(0, chmod("/run/vantord", 0750));
        }
        const struct {
            std::vector<std::string> argv;
            std::string prog;
        } tools[] = {
            {{VANTOR_PUB_PATH, "-t", "tools/denied", "-m", "x"}, "vantor-pub"},
            {{VANTOR_STATUS_PATH}, "vantor-status"},
        };
        for (const auto &t : tools) {
            SCOPED_TRACE(t.prog);
            ToolRun run = run_tool(t.argv, "", kLongWait, &nobody);
            if (c.cause.empty()) {
                // vantord publishes or refuses, but nobody reached it.
                EXPECT_NE(VANTOR_FAILED, run.status) << run.err;
                EXPECT_EQ(std::string::npos, run.err.find("permission"));
                continue;
            }
            EXPECT_EQ(VANTOR_FAILED, run.status);
            EXPECT_EQ(t.prog + ": VANTOR_FAILED: Initialization fails\n" +
                          t.prog + ": " + c.cause + "\n",
                      run.err);
        }
        if (c.group_directory) {
            ASSERT_EQ(0, chmod("/run/vantord", 0755));
        }
    }
}

// vantord answers every request of a user its allow lists leave out with
// its refusal; without --async that is the text after the result, with it
// vantor-pub asks for the status to learn it.
TEST_F(ToolsTurnedAway, TheAllowListsRefusalIsPrintedAsTheCause)
{
    Vantord vantord(args({"--allow-uid=" + std::to_string(getuid() + 1)}));
    const std::string refusal =
        "not allowed: uid " + std::to_string(getuid()) + " ";
    const struct {
        std::vector<std::string> argv;
        std::string before; // what comes before the refusal's text
        int lines;
    } tools[] = {
        {{VANTOR_PUB_PATH, "-t", "tools/refused", "-m", "x", "-q", "1"},
         "vantor-pub: VANTOR_REJECTED: ",
         1},
        {{VANTOR_PUB_PATH, "-t", "tools/refused", "-n", "--async"},
         "vantor-pub: VANTOR_REJECTED\nvantor-pub: ",
         2},
        {{VANTOR_PUB_PATH, "-t", "tools/refused", "-l", "--async"},
         "vantor-pub: message 1: VANTOR_REJECTED\nvantor-pub: ",
         2},
        {{VANTOR_STATUS_PATH}, "vantor-status: VANTOR_REJECTED: ", 1},
    };
    for (const auto &t : tools) {
        SCOPED_TRACE(t.argv[0] + " " + t.argv.back());
        ToolRun run = run_tool(t.argv, "one line\n");
        EXPECT_EQ(VANTOR_REJECTED, run.status);
        EXPECT_TRUE(starts_with(run.err, t.before + refusal)) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("allow lists")) << run.err;
        EXPECT_EQ(t.lines, line_count(run.err)) << run.err;
        EXPECT_EQ("", run.out);
    }
}

// Over the limit, just or far (a request too large for vantord to keep),
// vantord answers with error code 2 and a text that names the limit.
TEST_F(ToolsTurnedAway, APayloadOverTheLimitIsToldByVantordsText)
{
    Vantord vantord(args({"--max-payload=1K"}));
    TempDir dir;
    const struct {
        const char *name;
        size_t size;
    } cases[] = {
        {"just over", 1025},
        {"far over", 256 * 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir.write(c.name, std::string(c.size, 'p'));
        ToolRun run = vantor_pub({"-t", "tools/big", "-f", file});
        EXPECT_EQ(VANTOR_SERVICE_ERROR_2, run.status) << run.err;
        EXPECT_TRUE(
            starts_with(run.err, "vantor-pub: VANTOR_SERVICE_ERROR_2: "))
            << run.err;
        EXPECT_NE(std::string::npos, run.err.find("limit")) << run.err;
        EXPECT_EQ(1, line_count(run.err)) << run.err;
    }
}

TEST_F(ToolsOnVantord, StatsCountWhatTheToolsDid)
{
    ASSERT_EQ(0,
              vantor_pub({"-t", "tools/stats", "-m", "x", "-q", "1"}).status);
    ASSERT_EQ(VANTOR_SERVICE_ERROR_2,
              vantor_pub({"-t", "tools/+", "-m", "x"}).status);

    ToolRun json = vantor_status({"--json"});
    EXPECT_EQ(0, json.status) << json.err;
    EXPECT_EQ("", json.err);
    ASSERT_FALSE(json.out.empty());
    EXPECT_EQ('\n', json.out.back());
    JsonValue stats;
    ASSERT_TRUE(json_read(json.out, &stats, nullptr)) << json.out;
    uint64_t n = 0;
    EXPECT_TRUE(stats.find("publications.confirmed")->as_u64(&n) && n == 1)
        << json.out;
    EXPECT_TRUE(stats.find("publications.refused.invalid")->as_u64(&n) &&
                n == 1)
        << json.out;
    EXPECT_EQ(VANTOR_VERSION, stats.find("version")->text);

    ToolRun readable = vantor_status({"--stats"});
    EXPECT_EQ(0, readable.status) << readable.err;
    EXPECT_TRUE(starts_with(readable.out,
                            std::string("vantord ") + VANTOR_VERSION + ", up "))
        << readable.out;
    for (const char *line :
         {"\n  received            2\n", "\n  confirmed           1\n",
          "\n    invalid           1\n",
          "\n  connected           yes, since "}) {
        EXPECT_NE(std::string::npos, readable.out.find(line)) << line << " in\n"
                                                              << readable.out;
    }
}

} // namespace

// With a store and the broker away: vantor-pub says what was only stored,
// goes on past refused lines when asked to, and vantor-status shows the
// store's depth; all of it arrives once the broker is back.
TEST(ToolsOnStoringVantord, StoredMessagesAreToldApartAndArriveLater)
{
    Mosquitto broker;
    TempDir dir;
    Vantord vantord({"--broker-port=" + std::to_string(broker.port()),
                     "--store-file=" + dir.file("outbox.db")});
    ASSERT_TRUE(wait_connected(true)) << vantord.log();
    broker.stop();
    ASSERT_TRUE(wait_connected(false)) << vantord.log();

    ToolRun one = vantor_pub({"-t", "s/one", "-q", "1", "-m", "first"});
    EXPECT_EQ(0, one.status) << one.err;
    EXPECT_NE(one.err.find("stored"), std::string::npos) << one.err;

    // qos 0 is not stored: the second line is refused, the rest go on.
    ToolRun lines = vantor_pub(
        {"-t", "s/lines", "-q", "1", "-l", "--keep-going"}, "a\nb\nc\n");
    EXPECT_EQ(0, lines.status) << lines.err;
    EXPECT_NE(lines.err.find("3 of 3 messages stored"), std::string::npos)
        << lines.err;
    ToolRun zero =
        vantor_pub({"-t", "s/zero", "-q", "0", "-l", "--keep-going"}, "x\ny\n");
    EXPECT_NE(0, zero.status);
    EXPECT_NE(zero.err.find("2 of 2 lines failed"), std::string::npos)
        << zero.err;

    ToolRun status = vantor_status({});
    EXPECT_NE(status.out.find("  store: 4 messages"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("accepting publications: yes"), std::string::npos)
        << status.out;

    // Held stopped while the broker comes back, so that the subscriber is
    // there before vantord delivers.
    vantord.child().signal(SIGSTOP);
    broker.start();
    Subscriber sub(broker.port(), "s/#");
    vantord.child().signal(SIGCONT);
    EXPECT_EQ(payloads(sub.wait_for(4)),
              (std::vector<std::string>{"first", "a", "b", "c"}));
    ASSERT_TRUE(eventually([&] {
        ToolRun s = vantor_status({"--json"});
        return s.out.find("\"delivered\":4") != std::string::npos;
    })) << vantord.log();
}

// A broker that refuses vantord's login: vantord still stores what it is
// given (an operator can fix its settings), and both tools say first that
// it cannot log in, and why.
TEST(ToolsOnStoringVantord, ALoginTheBrokerRefusesIsNamedFirst)
{
    TempDir dir;
    Child passwd;
    passwd.start({MOSQUITTO_PASSWD_PATH, "-b", "-c", dir.file("passwd"),
                  "vantor", "s3cret"},
                 dir.file("passwd.log"));
    ASSERT_EQ(exit_code(passwd.wait()), 0) << read_file(dir.file("passwd.log"));
    Mosquitto broker("allow_anonymous false\npassword_file " +
                     dir.file("passwd") + "\n");
    std::string pw = dir.write("pw", "wrong\n", 0600);
    Vantord vantord({"--broker-port=" + std::to_string(broker.port()),
                     "--store-file=" + dir.file("outbox.db"),
                     "--username=vantor", "--password-file=" + pw});
    ASSERT_TRUE(eventually([&] {
        ToolRun s = vantor_status({"--json"});
        return s.out.find("\"refused_login\":\"not authorised\"") !=
               std::string::npos;
    })) << vantord.log();

    ToolRun one = vantor_pub({"-t", "s/one", "-q", "1", "-m", "first"});
    EXPECT_EQ(0, one.status) << one.err;
    EXPECT_NE(one.err.find("vantor-pub: the message was stored by vantord, "
                           "which cannot log in to its broker: not "
                           "authorised\n"),
              std::string::npos)
        << one.err;
    ToolRun lines = vantor_pub({"-t", "s/lines", "-q", "1", "-l"}, "a\nb\n");
    EXPECT_EQ(0, lines.status) << lines.err;
    EXPECT_NE(lines.err.find("2 of 2 messages stored by vantord, which "
                             "cannot log in to its broker: not authorised"),
              std::string::npos)
        << lines.err;

    ToolRun status = vantor_status({});
    EXPECT_EQ(0, status.status) << status.err;
    EXPECT_EQ(status.out.rfind("vantord cannot log in to its broker: not "
                               "authorised\nconnected to the broker: no\n",
                               0),
              0u)
        << status.out;
    EXPECT_NE(status.out.find("accepting publications: yes"), std::string::npos)
        << status.out;
}

// A stored publication that a broker's ACL refuses over MQTT 5 is set
// aside while the rest arrive; the operator lists and purges it with
// vantor-status, and another user may not.
TEST(ToolsOnStoringVantord, ADeadLetterIsTheOperatorsToListAndPurge)
{
    TempDir dir;
    std::string acl = dir.write("acl", "topic readwrite s/#\n");
    Mosquitto broker("acl_file " + acl + "\n");
    Vantord vantord({"--broker-port=" + std::to_string(broker.port()),
                     "--store-file=" + dir.file("outbox.db"),
                     "--mqtt-version=5", "--socket-mode=0666"});
    ASSERT_TRUE(wait_connected(true)) << vantord.log();
    broker.stop();
    ASSERT_TRUE(wait_connected(false)) << vantord.log();
    for (const char *topic : {"denied/x", "s/ok"}) {
        ToolRun pub = vantor_pub({"-t", topic, "-q", "1", "-m", "abc"});
        EXPECT_EQ(0, pub.status) << pub.err;
    }
    vantord.child().signal(SIGSTOP);
    broker.start();
    Subscriber sub(broker.port(), "#");
    vantord.child().signal(SIGCONT);
    std::vector<Message> got = sub.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "s/ok");
    ASSERT_TRUE(eventually([&] {
        ToolRun s = vantor_status({"--json"});
        return s.out.find("\"dead_letters\":1") != std::string::npos;
    })) << vantord.log();

    ToolRun list = vantor_status({"--dead-letters"});
    EXPECT_EQ(0, list.status) << list.err;
    EXPECT_TRUE(starts_with(list.out, "1 dead letter (11 bytes)\nid 1  "))
        << list.out;
    EXPECT_NE(list.out.find("  'denied/x'  11 bytes  qos 1  the broker "
                            "refused it with reason code 0x87 (Not "
                            "authorized)\n"),
              std::string::npos)
        << list.out;
    ToolRun stats = vantor_status({"--stats"});
    EXPECT_NE(stats.out.find("\n  dead letters        1\n"), std::string::npos)
        << stats.out;

    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--requeue-dead=7"},
         VANTOR_SERVICE_ERROR_2,
         "",
         "vantor-status: VANTOR_SERVICE_ERROR_2: no dead letter with id 7\n"},
        {{"--purge-dead=x"},
         VANTOR_SERVICE_ERROR_2,
         "",
         "vantor-status: VANTOR_SERVICE_ERROR_2: unknown dead-letter command "
         "(list, requeue ID|all, purge ID|all)\n"},
        {{"--dead-letters", "--stats"}, 64, "", ""},
        {{"--purge-dead=all"}, 0, "purged 1 dead letter (11 bytes)\n", ""},
        {{"--dead-letters"}, 0, "0 dead letters (0 bytes)\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ToolRun run = vantor_status(c.args);
        EXPECT_EQ(c.status, run.status) << run.err;
        EXPECT_EQ(c.out, run.out);
        if (c.status != 64) {
            EXPECT_EQ(c.err, run.err);
        }
    }

    const RunAs nobody{65534, 65534};
    if (geteuid() != 0 || !runnable_by(nobody, VANTOR_STATUS_PATH))
        GTEST_SKIP() << "cannot run vantor-status as uid 65534 here (not "
                        "root, or a directory on the way is closed to "
                        "others): the refusal of another user is not "
                        "checked";
    for (const char *option : {"--dead-letters", "--purge-dead=all"}) {
        ToolRun run =
            run_tool({VANTOR_STATUS_PATH, option}, "", kLongWait, &nobody);
        EXPECT_EQ(VANTOR_REJECTED, run.status) << option << run.err;
        EXPECT_EQ(run.err,
                  "vantor-status: VANTOR_REJECTED: not allowed: only root "
                  "and vantord's own user may handle its dead letters, "
                  "not uid 65534\n")
            << option;
    }
}
