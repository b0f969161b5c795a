// One configuration for every device of a fleet: the topic prefix and the
// placeholders, the availability on the state topic (online after every
// connect, offline before a clean stop and through the will), and the
// stats published to the broker.
#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace vt
{
namespace
{

std::string host_name()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

std::string text(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

// What the broker holds retained for topic, as a new subscriber is given
// it; empty when nothing is.
std::string retained(int port, const std::string &topic)
{
    Subscriber sub(port, topic);
    std::vector<Message> got = sub.wait_for(1, milliseconds(1000));
    if (got.empty() || !got[0].retain)
        return {};
    return text(got[0].payload);
}

TEST(VantordFleet, StateTopicSaysOnlineAfterEveryConnectAndOfflineAfterwards)
{
    Mosquitto broker;
    int port = broker.port();
    std::string state = "fleet/" + host_name() + "/state";
    const std::vector<std::string> args = {
        "--broker-port=" + std::to_string(port), "--client-id=dev-%h",
        "--topic-prefix=fleet/%h/", "--state-topic=state", "--keepalive=5"};
    {
        Vantord service(args);
        EXPECT_TRUE(eventually([&] {
            return retained(port, state) == "online";
        })) << service.log();
        // A broker without persistence forgets what it retained: online
        // comes again with the next session.
        broker.stop();
        broker.start();
        EXPECT_TRUE(eventually([&] {
            return retained(port, state) == "online";
        })) << service.log();
        EXPECT_EQ(service.stop(), 0) << service.log();
    }
    // A clean stop sends no will: offline was published before it.
    EXPECT_EQ(retained(port, state), "offline");
    {
        Vantord service(args);
        ASSERT_TRUE(eventually([&] {
            return retained(port, state) == "online";
        })) << service.log();
        service.child().signal(SIGKILL);
        service.child().wait();
        // Only the will can say it now.
        EXPECT_TRUE(
            eventually([&] { return retained(port, state) == "offline"; }));
    }
}

TEST(VantordFleet, OnlineGoesAheadOfStoredPublications)
{
    Mosquitto broker;
    int port = broker.port();
    broker.stop();
    TempDir dir;
    const std::vector<std::string> args = {
        "--broker-port=" + std::to_string(port),
        "--store-file=" + dir.file("store.db"), "--state-topic=dev/state"};
    {
        Vantord service(args);
        for (int i = 0; i < 3; i++) {
            Reply r = Client().publish("q/" + std::to_string(i), {'s'}, 1);
            ASSERT_TRUE(r.stored) << r.text << service.log();
        }
        EXPECT_EQ(service.stop(), 0) << service.log();
    }
    broker.start();
    Subscriber sub(port, "#");
    Vantord service(args);
    std::vector<Message> got = sub.wait_for(4);
    ASSERT_EQ(got.size(), 4u) << service.log();
    EXPECT_EQ(got[0].topic, "dev/state");
    EXPECT_EQ(text(got[0].payload), "online");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(got[1 + static_cast<size_t>(i)].topic,
                  "q/" + std::to_string(i));
    EXPECT_EQ(service.stop(), 0) << service.log();
}

TEST(VantordFleet, TopicPrefixGoesInFrontOfEveryTopic)
{
    Mosquitto broker;
    std::string prefix = "fleet/" + host_name() + "/";
    Subscriber sub(broker.port(), "fleet/#");
    Vantord service({"--broker-port=" + std::to_string(broker.port()),
                     "--topic-prefix=fleet/%h/"});
    ASSERT_TRUE(wait_connected(true)) << service.log();
    Client client;
    Reply r = client.publish("a/b", {'p'}, 1);
    EXPECT_TRUE(r.ack) << r.text;
    // The limit is on the full topic.
    Reply too_long =
        client.publish(std::string(65535 - prefix.size() + 1, 'x'), {'p'}, 1);
    EXPECT_EQ(too_long.type, kError);
    EXPECT_EQ(too_long.code, 2) << too_long.text;
    std::vector<Message> got = sub.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, prefix + "a/b");
    EXPECT_EQ(service.stop(), 0) << service.log();
}

TEST(VantordFleet, StatsArePublishedEveryInterval)
{
    Mosquitto broker;
    std::string topic = "fleet/" + host_name() + "/stats";
    Subscriber sub(broker.port(), topic);
    Vantord service({"--broker-port=" + std::to_string(broker.port()),
                     "--topic-prefix=fleet/%h/", "--stats-topic=stats",
                     "--stats-interval=1"});
    ASSERT_TRUE(wait_connected(true)) << service.log();
    std::vector<Message> got = sub.wait_for(2, milliseconds(10000));
    ASSERT_EQ(got.size(), 2u) << service.log();
    for (const Message &m : got) {
        EXPECT_EQ(m.qos, 0);
        EXPECT_FALSE(m.retain);
        // The stats reply's body.
        EXPECT_NE(text(m.payload).find("\"publications\""), std::string::npos)
            << text(m.payload);
    }
    EXPECT_EQ(service.stop(), 0) << service.log();
}

} // namespace
} // namespace vt
