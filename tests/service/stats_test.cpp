// vantord's counters against a real mosquitto and real clients: after a
// known stretch of traffic, each says exactly what happened.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixture.h"
#include "json_reader.h"

namespace vt
{
namespace
{

// Runs known traffic through the service and compares the counters in its stats reply with numbers
// worked out by hand. stats() asks for and parses one snapshot, and number(), text() and
// connected() then pick single values out of it by dotted path. A value that is missing or of the
// wrong kind is recorded as a test failure inside these helpers, so callers can compare the result
// directly. The first test is one long sequence whose final totals depend on every earlier step,
// while the second compares two snapshots taken around a block of traffic.
class VantordStats : public ServiceTest
{
  protected:
    // The stats as vantord sent them, read back; fails the test when they
    // are not a JSON object.
    JsonValue stats(Client &client)
    {
        // The checks here are EXPECT because gtest's ASSERT macros return without a value and so
        // cannot be used in a function that returns one. After a failure the caller still gets v,
        // whatever was parsed into it.
        Reply r = client.stats();
        EXPECT_EQ(r.type, kStats) << r.text;
        JsonValue v;
        size_t where = 0;
        EXPECT_TRUE(json_read(r.text, &v, &where))
            << "at " << where << ": " << r.text;
        EXPECT_EQ(v.kind, JsonValue::Kind::object) << r.text;
        last_ = r.text;
        return v;
    }

    // A missing path yields 0, which would satisfy a comparison with 0; the EXPECT inside is what
    // makes the test fail then.
    uint64_t number(const JsonValue &v, const char *path)
    {
        const JsonValue *m = v.find(path);
        uint64_t n = 0;
        EXPECT_TRUE(m != nullptr && m->as_u64(&n)) << path << " in " << last_;
        return n;
    }

    // A missing path yields an empty string, which sorts before any other, so an ordering check
    // could pass on it; the failure recorded here still counts.
    std::string text(const JsonValue &v, const char *path)
    {
        const JsonValue *m = v.find(path);
        EXPECT_TRUE(m != nullptr && m->kind == JsonValue::Kind::string)
            << path << " in " << last_;
        return m != nullptr ? m->text : "";
    }

    // False is also the result for a missing value, so an EXPECT_FALSE on it relies on the check
    // in here to tell the two apart.
    bool connected(const JsonValue &v)
    {
        const JsonValue *m = v.find("broker.connected");
        EXPECT_TRUE(m != nullptr && m->kind == JsonValue::Kind::boolean)
            << last_;
        return m != nullptr && m->boolean;
    }

    // Raw text of the latest stats reply, shown in failure messages. It follows the last call of
    // stats(), not the snapshot being examined: a failure on an older snapshot prints the newer
    // text.
    std::string last_;
};

bool starts_with(const std::string &text, const std::string &prefix)
{
    // A text shorter than the prefix compares unequal, and position 0 is valid even for an empty
    // text.
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(VantordStats, CountersMatchTheTrafficExactly)
{
    start();
    const std::string broker_at =
        "the MQTT broker at 127.0.0.1:" + std::to_string(broker->port());
    Client client;
    JsonValue fresh = stats(client);
    EXPECT_TRUE(connected(fresh));
    EXPECT_EQ(number(fresh, "broker.connects"), 1u);
    EXPECT_EQ(number(fresh, "broker.losses"), 0u);
    EXPECT_EQ(fresh.find("broker.last_failure")->kind, JsonValue::Kind::null);
    EXPECT_EQ(number(fresh, "publications.received"), 0u);

    // Confirmed: qos 1 by the broker, qos 0 once written.
    const int kQos1 = 25, kQos0 = 15;
    for (int i = 0; i < kQos1; i++) {
        Reply r = client.publish("stats/1/" + std::to_string(i), {'p'}, 1);
        ASSERT_EQ(r.type, kPuback) << r.text;
        ASSERT_TRUE(r.ack);
    }
    for (int i = 0; i < kQos0; i++) {
        Reply r = client.publish("stats/0/" + std::to_string(i), {'q'}, 0);
        ASSERT_EQ(r.type, kPuback) << r.text;
    }
    // Invalid: refused before anything is sent.
    const Bytes invalid[] = {
        frame(pubmsg("", {'x'}, 1, false), kPublish),
        frame(pubmsg("a/+", {'x'}, 1, false), kPublish),
        frame(pubmsg("a/#", {'x'}, 0, false), kPublish),
        frame(pubmsg("a", {'x'}, 3, false), kPublish),
    };
    // Each request breaks one rule: an empty topic, the wildcards + and #, which belong in
    // subscriptions, and a qos above 2.
    for (const Bytes &request : invalid) {
        Reply r = client.request(request);
        ASSERT_EQ(r.type, kError);
        ASSERT_EQ(r.code, 2) << r.text;
    }

    // Not connected: the broker is gone.
    broker->stop();
    // Losing the broker is noticed some time after it stops, so the publications below must wait
    // for it to get code 1.
    ASSERT_TRUE(wait_connected(false)) << service->log();
    const int kWhileDown = 5;
    for (int i = 0; i < kWhileDown; i++) {
        // Alternates qos 0 and 1, since both must be refused alike.
        Reply r = client.publish("stats/down", {'d'}, i % 2);
        ASSERT_EQ(r.type, kError);
        ASSERT_EQ(r.code, 1) << r.text;
    }
    JsonValue down = stats(client);
    EXPECT_FALSE(connected(down));
    EXPECT_EQ(number(down, "broker.losses"), 1u);
    // The loss, or an attempt to come back that failed since.
    std::string why = text(down, "broker.last_failure");
    EXPECT_TRUE(starts_with(why, "lost the connection to " + broker_at) ||
                starts_with(why, "cannot connect to " + broker_at))
        << why;
    // Times are compared as strings, which relies on a format whose text order is time order.
    EXPECT_GE(text(down, "broker.since"), text(fresh, "broker.since"));
    EXPECT_GE(text(down, "broker.last_failure_at"), text(down, "broker.since"));

    // Unconfirmed: the broker takes it and says nothing within 2500 ms.
    broker->start();
    ASSERT_TRUE(wait_connected(true)) << service->log();
    // Pausing only after the reconnect keeps the connection up but silent; earlier, the
    // publication would meet a missing connection instead of a missing confirmation.
    broker->pause();
    Reply late = client.publish("stats/late", {'1', '2', '3'}, 1);
    EXPECT_EQ(late.type, kError);
    EXPECT_EQ(late.code, 3) << late.text;
    // It holds its place until the broker answers: 10 bytes of topic, 3 of
    // payload.
    JsonValue held = stats(client);
    EXPECT_EQ(number(held, "outbox.messages"), 1u);
    EXPECT_EQ(number(held, "outbox.bytes"), 13u);
    EXPECT_EQ(number(held, "outbox.in_window"), 1u);
    broker->resume();
    JsonValue after;
    // Each poll overwrites after, so the checks below judge the very snapshot in which the outbox
    // was first seen empty.
    ASSERT_TRUE(eventually([&] {
        after = stats(client);
        return number(after, "outbox.messages") == 0;
    }));
    EXPECT_EQ(number(after, "outbox.bytes"), 0u);
    EXPECT_EQ(number(after, "outbox.in_window"), 0u);

    // The late confirmation changed nothing: each publication counts once.
    const struct {
        const char *path;
        uint64_t value;
    } counted[] = {
        {"publications.received", kQos1 + kQos0 + 4 + kWhileDown + 1},
        {"publications.confirmed", kQos1 + kQos0},
        {"publications.refused.invalid", 4},
        {"publications.refused.not_connected", kWhileDown},
        {"publications.refused.unconfirmed", 1},
        {"publications.refused.overloaded", 0},
        {"publications.refused.withdrawn", 0},
        {"publications.refused.lost", 0},
        {"publications.refused.by_broker", 0},
        {"publications.refused.not_allowed", 0},
        {"publications.stored", 0},
        {"publications.expired", 0},
        {"broker.connects", 2},
        {"broker.losses", 1},
    };
    // 25 + 15 + 4 + 5 + 1 = 50 received, and 40 confirmed + 4 invalid + 5 not connected + 1
    // unconfirmed is 50 again, so no publication falls under two outcomes or none.
    for (const auto &c : counted)
        EXPECT_EQ(number(after, c.path), c.value) << c.path << " in " << last_;
    EXPECT_TRUE(connected(after));
    EXPECT_GE(text(after, "broker.since"),
              text(down, "broker.last_failure_at"));
}

// Between two stats requests on one connection, with nobody else talking
// to vantord: every reply and connection is counted.
TEST_F(VantordStats, RepliesAndClientsAreCounted)
{
    start();
    Client client;
    JsonValue before = stats(client);
    uint64_t connected_before = number(before, "clients.connected");
    {
        Client a, b, c;
        EXPECT_EQ(a.status().type, kStatus);
        EXPECT_EQ(b.status().type, kStatus);
        EXPECT_EQ(c.publish("stats/x", {}, 1).type, kPuback);
        EXPECT_EQ(client.publish("stats/y", {}, 0).type, kPuback);
        RawIpc wrong;
        ASSERT_TRUE(wrong.send("GET / HTTP/1.0\r\n\r\n", 18));
        // Waiting for the close settles the counts before the next snapshot: this connection is
        // among the 4 accepted but no longer among the 3 extra connected.
        EXPECT_TRUE(wrong.wait_closed());

        // A snapshot does not include its own reply: 2 status + 2 publish + the earlier stats
        // reply make 5, and the rejected connection adds none.
        JsonValue during = stats(client);
        // The four requests, and the first stats reply itself.
        EXPECT_EQ(number(during, "replies_sent") -
                      number(before, "replies_sent"),
                  5u);
        EXPECT_EQ(number(during, "clients.accepted") -
                      number(before, "clients.accepted"),
                  4u);
        EXPECT_EQ(number(during, "clients.connected"), connected_before + 3);
        EXPECT_EQ(number(during, "clients.refused.protocol"), 1u);
        EXPECT_EQ(number(during, "clients.refused.limits"), 0u);
        EXPECT_EQ(number(during, "clients.refused.timeouts"), 0u);
    }
    // The block's clients are gone by now, but the service notices closed connections in its own
    // time, hence the polling.
    EXPECT_TRUE(eventually([&] {
        return number(stats(client), "clients.connected") == connected_before;
    }));
}

TEST_F(VantordStats, ARequestWithABodyIsRefused)
{
    start();
    Client client;
    Reply bad = client.request(frame({0}, kStats));
    EXPECT_EQ(bad.type, kError);
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.text, "malformed stats request: it must have no body");
}

} // namespace
} // namespace vt
