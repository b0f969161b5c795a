// Local tenants on a real vantord and a real mosquitto: two local users
// publish through vantor-pub (libvantor) under one acl-file, each getting
// its own rules and refusals that name them; a reload narrows the rules
// for a peer already connected; and with per-uid shares of the store, one
// user filling its share during an outage leaves the other's usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "json_reader.h"
#include "tool_paths.h"
#include "vantor.h"

namespace
{

using namespace vt;
using Clock = std::chrono::steady_clock;

struct User {
    RunAs as;
    std::string name;
};

// Two users of the machine other than root, with names: daemon and
// nobody on Debian and most others.
bool two_users(User *a, User *b, std::string *why)
{
    if (geteuid() != 0) {
        *why = "needs root to publish as two other users";
        return false;
    }
    User *users[] = {a, b};
    const char *names[] = {"daemon", "nobody"};
    for (int i = 0; i < 2; i++) {
        const struct passwd *pw = getpwnam(names[i]);
        if (pw == nullptr || pw->pw_uid == 0) {
            *why = std::string("no user ") + names[i] + " on this machine";
            return false;
        }
        users[i]->as = {pw->pw_uid, pw->pw_gid};
        users[i]->name = pw->pw_name;
        if (!runnable_by(users[i]->as, VANTOR_PUB_PATH)) {
            *why = "user " + users[i]->name + " cannot run " + VANTOR_PUB_PATH +
                   ": a directory on the way is closed to other users";
            return false;
        }
    }
    return true;
}

ToolRun pub_as(const User &u, std::vector<std::string> args)
{
    args.insert(args.begin(), VANTOR_PUB_PATH);
    return run_tool(args, "", kLongWait, &u.as);
}

// The user's primary group, by name where it has one.
std::string group_of(const User &u)
{
    const struct group *gr = getgrgid(u.as.gid);
    return gr != nullptr ? gr->gr_name : std::to_string(u.as.gid);
}

std::string who(const User &u)
{
    return "uid " + std::to_string(u.as.uid) + " (" + u.name + ")";
}

const JsonValue *uid_entry(const JsonValue &stats, uid_t uid)
{
    const JsonValue *uids = stats.find("uids");
    if (uids == nullptr || uids->kind != JsonValue::Kind::array)
        return nullptr;
    for (const JsonValue &e : uids->items) {
        const JsonValue *id = e.find("uid");
        uint64_t n = 0;
        if (id != nullptr && id->as_u64(&n) && n == uid)
            return &e;
    }
    return nullptr;
}

uint64_t member(const JsonValue *v, const char *path)
{
    const JsonValue *m = v != nullptr ? v->find(path) : nullptr;
    uint64_t n = 0;
    EXPECT_TRUE(m != nullptr && m->as_u64(&n)) << path;
    return n;
}

class Tenants : public testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        if (!two_users(&a_, &b_, &why))
            GTEST_SKIP() << why;
    }

    std::vector<std::string> args(std::vector<std::string> more) const
    {
        more.push_back("--broker-port=" + std::to_string(broker_.port()));
        more.push_back("--socket-mode=0666");
        return more;
    }

    Mosquitto broker_;
    TempDir dir_;
    User a_, b_;
};

TEST_F(Tenants, EachUserPublishesWhereItsRulesAllowAndIsToldWhichRuleRefused)
{
    // One rule a line, the line numbers the refusals name.
    const std::string lines[] = {
        "# two tenants",                          // 1
        "user " + a_.name,                        // 2
        "topic write fleet/#",                    // 3
        "topic deny fleet/cmd/#",                 // 4
        "topic write-noretain status/" + a_.name, // 5
        "uid " + std::to_string(b_.as.uid),       // 6
        "topic write sensors/+/reading",          // 7
        "pattern write own/%u/#",                 // 8
        "pattern deny own/%U/locked",             // 9
        "group " + group_of(b_),                  // 10
        "topic write team/+",                     // 11
    };
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    std::string acl = dir_.write("acl", text);
    Vantord vantord(args({"--acl-file=" + acl}));
    ASSERT_TRUE(wait_connected(true)) << vantord.log();
    Subscriber sub(broker_.port(), "#");

    const std::string own_a = "own/" + a_.name + "/x";
    const std::string own_b = "own/" + b_.name + "/x";
    const std::string status_a = "status/" + a_.name;
    const struct {
        const User &as;
        std::string topic;
        bool retain;
        std::string refused; // empty: published
    } cases[] = {
        {a_, "fleet/telemetry", false, ""},
        {a_, "fleet/cmd/reboot", false, "line 4: topic deny fleet/cmd/#"},
        {a_, status_a, false, ""},
        {a_, status_a, true, "line 5: topic write-noretain " + status_a},
        {a_, own_a, true, ""},
        {a_, own_b, false, "none"},
        {a_, "sensors/t1/reading", false, "none"},
        {b_, "sensors/t1/reading", false, ""},
        {b_, "sensors/t1/reading/raw", false, "none"},
        {b_, "fleet/telemetry", false, "none"},
        {b_, own_b, false, ""},
        {b_, "own/" + std::to_string(b_.as.uid) + "/locked", false,
         "line 9: pattern deny own/%U/locked"},
        // By its primary group.
        {b_, "team/x", false, ""},
        {a_, "team/x", false, "none"},
    };
    std::set<std::string> published;
    for (const auto &c : cases) {
        SCOPED_TRACE(who(c.as) + " " + c.topic + (c.retain ? " retained" : ""));
        std::vector<std::string> argv = {"-t", c.topic, "-m", "x", "-q", "1"};
        if (c.retain)
            argv.push_back("-r");
        ToolRun run = pub_as(c.as, argv);
        if (c.refused.empty()) {
            EXPECT_EQ(0, run.status) << run.err;
            published.insert(c.topic);
            continue;
        }
        std::string rule = c.refused == "none" ? "(acl-file: no rule matched)"
                                               : "(acl-file " + c.refused + ")";
        EXPECT_EQ(VANTOR_REJECTED, run.status) << run.err;
        EXPECT_EQ("vantor-pub: VANTOR_REJECTED: not allowed: " + who(c.as) +
                      " may not publish " +
                      (c.retain ? "retained messages " : "") + "to '" +
                      c.topic + "' " + rule + "\n",
                  run.err);
    }
    // What was allowed arrived, and nothing else.
    std::vector<Message> got = sub.wait_for(published.size());
    std::set<std::string> arrived;
    for (const Message &m : got)
        arrived.insert(m.topic);
    EXPECT_EQ(published, arrived);
    EXPECT_EQ(published.size(),
              sub.wait_for(published.size() + 1, milliseconds(300)).size());

    // Each user's refusals, in the stats and in vantor-status.
    Client root;
    Reply r = root.stats();
    JsonValue stats;
    ASSERT_TRUE(json_read(r.text, &stats, nullptr)) << r.text;
    EXPECT_EQ(5u, member(uid_entry(stats, a_.as.uid), "refused.acl"));
    EXPECT_EQ(3u, member(uid_entry(stats, b_.as.uid), "refused.acl"));
    EXPECT_EQ(8u, member(&stats, "publications.refused.not_allowed"));
    ToolRun status = vantor_status({"--stats"});
    EXPECT_EQ(0, status.status) << status.err;
    EXPECT_NE(std::string::npos,
              status.out.find("uid " + std::to_string(a_.as.uid) + " (" +
                              a_.name + ")\n    outbox"))
        << status.out;
    EXPECT_NE(std::string::npos,
              status.out.find("acl 5, outbox share 0, store share 0"))
        << status.out;
    // One line at once, the rest counted in the next one 10 s on.
    std::string log = vantord.log();
    EXPECT_NE(std::string::npos, log.find("acl-file refused 1 publications, "
                                          "the last: not allowed: " +
                                          who(a_)))
        << log;
}

// The test itself (root) is the peer that stays connected.
TEST_F(Tenants, AReloadNarrowsTheRulesForAPeerAlreadyConnected)
{
    std::string acl = dir_.write("acl", "uid 0\ntopic write a/#\n");
    Vantord vantord(args({"--acl-file=" + acl}));
    ASSERT_TRUE(wait_connected(true)) << vantord.log();
    Client peer;
    ASSERT_TRUE(peer.publish("a/b", {'x'}, 1).ack);

    auto reload = [&](const std::string &text, const std::string &logged) {
        size_t before = vantord.log().size();
        dir_.write("acl", text);
        vantord.child().signal(SIGHUP);
        return eventually([&] {
            return vantord.log().find(logged, before) != std::string::npos;
        });
    };
    ASSERT_TRUE(reload("uid 0\ntopic write a/c\n", "reloaded "))
        << vantord.log();
    EXPECT_NE(std::string::npos,
              vantord.log().find(": acl-file " + acl + " changed"))
        << vantord.log();
    auto started = Clock::now();
    Reply r = peer.publish("a/b", {'x'}, 1);
    auto took = Clock::now() - started;
    EXPECT_EQ(4, r.code);
    EXPECT_EQ("not allowed: uid 0 (root) may not publish to 'a/b' (acl-file: "
              "no rule matched)",
              r.text);
    // Answered at once (a round trip on a shared machine).
    EXPECT_LT(took, milliseconds(200));
    std::printf("a refusal's round trip: %lld us\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(took)
                        .count()));
    EXPECT_TRUE(peer.publish("a/c", {'x'}, 1).ack);

    // A file that does not parse keeps the rules in use, and says where.
    ASSERT_TRUE(reload("uid 0\ntopic write a/#\ntopics a/b\n", "cannot reload"))
        << vantord.log();
    EXPECT_NE(std::string::npos,
              vantord.log().find("acl-file " + acl +
                                 ": line 3: 'topics' is not a rule"))
        << vantord.log();
    EXPECT_EQ(4, peer.publish("a/b", {'x'}, 1).code);
    EXPECT_TRUE(peer.publish("a/c", {'x'}, 1).ack);
}

// A publication accepted before a reload that narrows the rules is not
// refused when nng resends its request (every 1000 ms): the resend is
// the same request, and gets its answer, an acknowledgement.
// The rules judge the topic as the client sent it, before topic-prefix;
// a resend is known by the publication as accepted, the prefix in front.
TEST_F(Tenants, AResendOfOneAcceptedBeforeANarrowingIsNotRefused)
{
    for (std::string prefix : {"", "fleet/"}) {
        SCOPED_TRACE("topic-prefix=" + prefix);
        std::string acl = dir_.write("acl", "uid 0\ntopic write a/#\n");
        Vantord vantord(
            args({"--acl-file=" + acl, "--topic-prefix=" + prefix}));
        ASSERT_TRUE(wait_connected(true)) << vantord.log();
        Client watch;
        Subscriber sub(broker_.port());
        EXPECT_TRUE(watch.publish("a/first", {'x'}, 1).ack);
        std::vector<Message> got_first = sub.wait_for(1);
        ASSERT_EQ(got_first.size(), 1u);
        EXPECT_EQ(got_first[0].topic, prefix + "a/first");
        if (!prefix.empty()) {
            EXPECT_EQ(4, watch.publish(prefix + "a/b", {'x'}, 1).code);
        }

        broker_.pause();
        Reply got;
        std::thread publisher([&] {
            Client peer;
            got = peer.publish("a/b", {'x'}, 1);
        });
        ASSERT_TRUE(eventually([&] {
            JsonValue stats;
            Reply r = watch.stats();
            const JsonValue *m = nullptr;
            uint64_t n = 0;
            return json_read(r.text, &stats, nullptr) &&
                   (m = stats.find("outbox.messages")) != nullptr &&
                   m->as_u64(&n) && n == 1;
        }));
        size_t before = vantord.log().size();
        dir_.write("acl", "uid 0\ntopic write a/c\n");
        vantord.child().signal(SIGHUP);
        ASSERT_TRUE(eventually([&] {
            return vantord.log().find("reloaded ", before) != std::string::npos;
        }));
        // Past the resend, well before vantord's deadline of 2500 ms.
        std::this_thread::sleep_for(milliseconds(1300));
        broker_.resume();
        publisher.join();
        EXPECT_TRUE(got.ack) << got.code << " " << got.text;
        EXPECT_EQ(4, watch.publish("a/b", {'x'}, 1).code);
    }
}

TEST_F(Tenants, OneUserFillingItsShareOfTheStoreLeavesTheOthersUsable)
{
    Vantord vantord(args({"--store-file=" + dir_.file("store.db"),
                          "--store-max-bytes-per-uid=1K"}));
    ASSERT_TRUE(wait_connected(true)) << vantord.log();
    broker_.stop();
    ASSERT_TRUE(wait_connected(false)) << vantord.log();

    // 100 bytes of topic and payload each: ten fit in a share of 1 KiB.
    std::string payload(100 - std::string("t/a").size(), 'p');
    const std::string refusal =
        "vantor-pub: VANTOR_SERVICE_ERROR_3: vantord's store is full for "
        "this user: uid " +
        std::to_string(a_.as.uid) +
        " has used its share of the store (store-max-bytes-per-uid 1 KiB); "
        "nothing was published\n";
    int stored = 0;
    for (int i = 0; i < 11; i++) {
        ToolRun run = pub_as(a_, {"-t", "t/a", "-m", payload, "-q", "1"});
        if (run.status != 0) {
            EXPECT_EQ(VANTOR_SERVICE_ERROR_3, run.status);
            EXPECT_EQ(refusal, run.err);
            break;
        }
        stored++;
    }
    EXPECT_EQ(10, stored);
    // The other user's share is untouched, and so is a_'s refusal.
    for (int i = 0; i < 10; i++) {
        ToolRun run = pub_as(b_, {"-t", "t/b", "-m", payload, "-q", "1"});
        ASSERT_EQ(0, run.status) << i << ": " << run.err;
    }
    ToolRun again = pub_as(a_, {"-t", "t/a", "-m", payload, "-q", "1"});
    EXPECT_EQ(refusal, again.err);

    Client root;
    JsonValue stats;
    Reply r = root.stats();
    ASSERT_TRUE(json_read(r.text, &stats, nullptr)) << r.text;
    const JsonValue *ua = uid_entry(stats, a_.as.uid);
    EXPECT_EQ(1000u, member(ua, "store_bytes"));
    EXPECT_EQ(2u, member(ua, "refused.store_share"));
    EXPECT_EQ(1000u, member(uid_entry(stats, b_.as.uid), "store_bytes"));

    // A restarted vantord counts each user's share from the store's rows.
    EXPECT_EQ(0, vantord.stop());
    Vantord again_up(args({"--store-file=" + dir_.file("store.db"),
                           "--store-max-bytes-per-uid=1K"}));
    ToolRun after = pub_as(a_, {"-t", "t/a", "-m", payload, "-q", "1"});
    EXPECT_EQ(refusal, after.err);
    EXPECT_EQ(0, pub_as(b_, {"-t", "t/b", "-n", "-q", "1"}).status);
}

} // namespace
