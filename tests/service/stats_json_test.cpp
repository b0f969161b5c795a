// vantord's counters as the JSON of its stats reply: what a client reads
// back, also when a failure's text is not fit for JSON as it stands.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "json_reader.h"
#include "stats.h"
#include "vantord_version.h"

using namespace vantord;

namespace
{

JsonValue read_back(const Stats &stats, const StatsNow &now = StatsNow())
{
    std::string text = stats.json(now);
    JsonValue v;
    size_t where = 0;
    EXPECT_TRUE(json_read(text, &v, &where)) << "at " << where << ": " << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
    return v;
}

uint64_t number(const JsonValue &v, const char *path)
{
    const JsonValue *m = v.find(path);
    uint64_t n = 0;
    EXPECT_TRUE(m != nullptr && m->as_u64(&n)) << path;
    return n;
}

std::string text(const JsonValue &v, const char *path)
{
    const JsonValue *m = v.find(path);
    EXPECT_TRUE(m != nullptr && m->kind == JsonValue::Kind::string) << path;
    return m != nullptr ? m->text : "";
}

// "2026-12-24T13:13:52Z": digits where the pattern has 'd'.
bool is_iso8601(const std::string &t)
{
    const std::string pattern = "dddd-dd-ddTdd:dd:ddZ";
    if (t.size() != pattern.size())
        return false;
    for (size_t i = 0; i < t.size(); i++) {
        bool ok =
            pattern[i] == 'd' ? t[i] >= '0' && t[i] <= '9' : t[i] == pattern[i];
        if (!ok)
            return false;
    }
    return true;
}

WallTime at(std::time_t t)
{
    return std::chrono::system_clock::from_time_t(t);
}

TEST(StatsJson, EveryCounterAndTheStateOfTheMomentHaveTheirPlace)
{
    Stats stats;
    PublicationCounts &p = stats.publications;
    p.received = 101;
    p.confirmed = 2;
    p.not_connected = 3;
    p.invalid = 4;
    p.overloaded = 5;
    p.withdrawn = 6;
    p.unconfirmed = 7;
    p.lost = 8;
    p.refused_by_broker = 9;
    p.not_allowed = 10;
    stats.replies_sent = 11;
    stats.clients.accepted = 12;
    stats.clients.refused_limits = 13;
    stats.clients.refused_protocol = 14;
    stats.clients.refused_timeouts = 15;
    stats.broker.up(at(1798118032));
    StatsNow now;
    now.clients_connected = 16;
    now.outbox_messages = 17;
    now.outbox_bytes = 18446744073709551615u; // no digit lost
    now.outbox_in_window = 19;

    JsonValue v = read_back(stats, now);
    const struct {
        const char *path;
        uint64_t value;
    } numbers[] = {
        {"uptime_s", 0},
        {"publications.received", 101},
        {"publications.confirmed", 2},
        {"publications.refused.not_connected", 3},
        {"publications.refused.invalid", 4},
        {"publications.refused.overloaded", 5},
        {"publications.refused.withdrawn", 6},
        {"publications.refused.unconfirmed", 7},
        {"publications.refused.lost", 8},
        {"publications.refused.by_broker", 9},
        {"publications.refused.not_allowed", 10},
        {"publications.stored", 0},
        {"publications.expired", 0},
        {"replies_sent", 11},
        {"clients.connected", 16},
        {"clients.accepted", 12},
        {"clients.refused.limits", 13},
        {"clients.refused.protocol", 14},
        {"clients.refused.timeouts", 15},
        {"broker.connects", 1},
        {"broker.losses", 0},
        {"outbox.messages", 17},
        {"outbox.bytes", 18446744073709551615u},
        {"outbox.in_window", 19},
    };
    for (const auto &n : numbers)
        EXPECT_EQ(number(v, n.path), n.value) << n.path;
    EXPECT_EQ(text(v, "version"), VANTORD_VERSION);
    EXPECT_EQ(text(v, "broker.since"), "2026-12-24T13:13:52Z");
    const JsonValue *connected = v.find("broker.connected");
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->kind, JsonValue::Kind::boolean);
    EXPECT_TRUE(connected->boolean);
    for (const char *none : {"broker.last_failure", "broker.last_failure_at",
                             "broker.refused_login"}) {
        const JsonValue *m = v.find(none);
        ASSERT_NE(m, nullptr) << none;
        EXPECT_EQ(m->kind, JsonValue::Kind::null) << none;
    }
}

// A fresh vantord has been disconnected since it started.
TEST(StatsJson, ANewOneIsDisconnectedSinceItsStart)
{
    auto before = std::chrono::system_clock::now();
    Stats stats;
    JsonValue v = read_back(stats);
    std::string since = text(v, "broker.since");
    EXPECT_TRUE(is_iso8601(since)) << since;
    EXPECT_GE(since, iso8601(before));
    EXPECT_FALSE(v.find("broker.connected")->boolean);
}

// Stopping ends a session without losing it; a lost one counts once and
// is the latest failure, until a failed attempt takes its place.
TEST(StatsJson, StoppingIsNoLossAndTheLatestFailureIsKept)
{
    Stats stats;
    BrokerCounts &b = stats.broker;
    b.up(at(1000));
    b.down(at(2000), "");
    EXPECT_EQ(b.losses, 0u);
    EXPECT_TRUE(b.last_failure.empty());
    EXPECT_EQ(b.since, at(2000));

    b.up(at(3000));
    b.down(at(4000), "lost the connection");
    b.down(at(5000), "lost it again"); // not connected: nothing to lose
    EXPECT_EQ(b.connects, 2u);
    EXPECT_EQ(b.losses, 1u);
    EXPECT_EQ(b.last_failure, "lost the connection");
    EXPECT_EQ(b.last_failure_at, at(4000));
    EXPECT_EQ(b.since, at(4000));

    b.failed(at(6000), "cannot connect");
    JsonValue v = read_back(stats);
    EXPECT_EQ(text(v, "broker.last_failure"), "cannot connect");
    EXPECT_EQ(text(v, "broker.last_failure_at"), iso8601(at(6000)));
    EXPECT_EQ(text(v, "broker.since"), iso8601(at(4000)));
}

// The broker's address is the session's while it is up, null otherwise.
TEST(StatsJson, TheAddressIsTheSessionsWhileUp)
{
    Stats stats;
    EXPECT_EQ(read_back(stats).find("broker.address")->kind,
              JsonValue::Kind::null);
    stats.broker.up(at(1000), "b.example:1883 (10.0.0.2)");
    EXPECT_EQ(text(read_back(stats), "broker.address"),
              "b.example:1883 (10.0.0.2)");
    stats.broker.down(at(2000), "lost the connection");
    EXPECT_EQ(read_back(stats).find("broker.address")->kind,
              JsonValue::Kind::null);
}

// A failure's text holds what the broker, libmosquitto and the settings
// put in it: anything JSON must escape, and bytes that are not UTF-8.
TEST(StatsJson, AFailuresTextIsValidJsonWhateverItHolds)
{
    const struct {
        const char *name;
        std::string failure;
        std::string read;
    } cases[] = {
        {"quotes and backslashes", "host \"a\\b\"", "host \"a\\b\""},
        {"control characters", "a\nb\tc\x01", "a\nb\tc\x01"},
        {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"not UTF-8", "x\xffy", "x\xef\xbf\xbdy"},
        // One replacement for each byte of it.
        {"a sequence cut short", "x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},
        {"a NUL", std::string("a\0b", 3),
         "a\xef\xbf\xbd"
         "b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stats stats;
        stats.broker.failed(at(1), c.failure);
        std::string json = stats.json(StatsNow());
        EXPECT_EQ(json.find('\0'), std::string::npos);
        JsonValue v = read_back(stats);
        EXPECT_EQ(text(v, "broker.last_failure"), c.read);
    }
}

// Cut at a character, never inside one: a 2-byte character that would
// straddle the end goes whole.
TEST(StatsJson, ALongFailureTextIsCutAtACharacter)
{
    std::string e_acute = "\xc3\xa9";
    const struct {
        std::string failure;
        size_t kept;
    } cases[] = {
        {std::string(kMaxFailureText, 'a'), kMaxFailureText},
        {std::string(kMaxFailureText + 1, 'a'), kMaxFailureText},
        {[&] {
             std::string s;
             for (size_t i = 0; i < kMaxFailureText; i++)
                 s += e_acute;
             return s;
         }(),
         kMaxFailureText},
        {[&] {
             std::string s = "a";
             for (size_t i = 0; i < kMaxFailureText; i++)
                 s += e_acute;
             return s;
         }(),
         kMaxFailureText - 1},
    };
    for (const auto &c : cases) {
        Stats stats;
        stats.broker.failed(at(1), c.failure);
        EXPECT_EQ(stats.broker.last_failure, c.failure.substr(0, c.kept));
        JsonValue v = read_back(stats);
        EXPECT_EQ(text(v, "broker.last_failure"), c.failure.substr(0, c.kept));
    }
}

} // namespace

// Each user's part: a name that JSON must escape, a user without one, and
// the count of those left out.
TEST(StatsJson, EachUserHasAnObjectOfItsOwn)
{
    StatsNow now;
    UidNow a;
    a.uid = 1001;
    a.name = "al\"ice";
    a.outbox_messages = 1;
    a.outbox_bytes = 2;
    a.store_messages = 3;
    a.store_bytes = 4;
    a.refused_acl = 5;
    a.refused_outbox_share = 6;
    a.refused_store_share = 7;
    UidNow b;
    b.uid = 4242424;
    now.uids = {a, b};
    now.uids_unlisted = 9;

    JsonValue v = read_back(Stats(), now);
    const JsonValue *uids = v.find("uids");
    ASSERT_NE(uids, nullptr);
    ASSERT_EQ(uids->kind, JsonValue::Kind::array);
    ASSERT_EQ(uids->items.size(), 2u);
    const JsonValue &first = uids->items[0];
    const struct {
        const char *path;
        uint64_t value;
    } numbers[] = {
        {"uid", 1001},
        {"outbox_messages", 1},
        {"outbox_bytes", 2},
        {"store_messages", 3},
        {"store_bytes", 4},
        {"refused.acl", 5},
        {"refused.outbox_share", 6},
        {"refused.store_share", 7},
    };
    for (const auto &n : numbers)
        EXPECT_EQ(number(first, n.path), n.value) << n.path;
    EXPECT_EQ(text(first, "name"), "al\"ice");
    const JsonValue *none = uids->items[1].find("name");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->kind, JsonValue::Kind::null);
    EXPECT_EQ(number(v, "uids_unlisted"), 9u);
}
