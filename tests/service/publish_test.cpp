// Publications reach the broker exactly as the client sent them.
#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "fixture.h"

namespace vt
{
namespace
{

Bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (uint8_t &c : b)
        c = static_cast<uint8_t>(gen());
    return b;
}

class VantordPublish : public ServiceTest
{
};

// A publication in flight on a context of its own, as an asynchronous
// publish is.
struct Job {
    nng_ctx ctx;
    nng_aio *aio;
};

// Sends the publication on a new context of client's socket; false when
// it could not be sent.
bool start_job(Client &client, Job &j, const std::string &topic, uint8_t byte,
               int qos)
{
    nng_ctx_open(&j.ctx, client.socket());
    nng_aio_alloc(&j.aio, nullptr, nullptr);
    Bytes m = frame(pubmsg(topic, {byte}, qos, false), kPublish);
    nng_msg *msg = nullptr;
    nng_msg_alloc(&msg, 0);
    nng_msg_append(msg, m.data(), m.size());
    nng_aio_set_msg(j.aio, msg);
    nng_ctx_send(j.ctx, j.aio);
    nng_aio_wait(j.aio);
    if (nng_aio_result(j.aio) == 0)
        return true;
    nng_msg_free(msg);
    return false;
}

// Asks for the job's reply without waiting for it.
void await_reply(Job &j)
{
    nng_aio_set_timeout(j.aio, 10000);
    nng_ctx_recv(j.ctx, j.aio);
}

// Waits for the reply asked for and ends the job: true for an
// acknowledgement.
bool acknowledged(Job &j)
{
    nng_aio_wait(j.aio);
    bool ack = false;
    if (nng_aio_result(j.aio) == 0) {
        Reply r = decode_msg(nng_aio_get_msg(j.aio));
        ack = r.type == kPuback && r.ack;
    }
    nng_aio_free(j.aio);
    nng_ctx_close(j.ctx);
    return ack;
}

TEST_F(VantordPublish, ArrivesByteForByteWithItsQos)
{
    start();
    Subscriber sub(broker->port());
    Client client;

    struct Case {
        std::string topic;
        Bytes payload;
        int qos;
    };
    const Case cases[] = {
        {"q/0", {'h', 'i'}, 0},
        {"q/1", {0, 1, 2, 0, 255}, 1},
        {"q/2", {'x'}, 2},
        {"empty", {}, 1},
        {"large", random_bytes(600 * 1024, 1), 1},
        {"caf\xc3\xa9/\xe2\x82\xac/ /x", {'u'}, 2},
    };
    for (const Case &c : cases) {
        Reply r = client.publish(c.topic, c.payload, c.qos);
        EXPECT_EQ(r.type, kPuback) << c.topic << ": " << r.text;
        EXPECT_TRUE(r.ack) << c.topic;
    }

    // Matched by topic: the subscriber's client hands a qos 2 message over
    // only once its handshake ends, so a later qos 1 one can come first.
    std::vector<Message> got = sub.wait_for(std::size(cases));
    ASSERT_EQ(got.size(), std::size(cases));
    for (const Case &c : cases) {
        auto m = std::find_if(got.begin(), got.end(), [&](const Message &msg) {
            return msg.topic == c.topic;
        });
        ASSERT_NE(m, got.end()) << c.topic;
        EXPECT_EQ(m->payload, c.payload) << c.topic;
        EXPECT_EQ(m->qos, c.qos) << c.topic;
        EXPECT_FALSE(m->retain) << c.topic;
    }
}

TEST_F(VantordPublish, RetainedMessageReachesALateSubscriber)
{
    start();
    Client client;
    for (int qos : {0, 1, 2}) {
        std::string topic = "retained/" + std::to_string(qos);
        Reply r = client.publish(topic, {'r', 'e', 't'}, qos, true);
        ASSERT_EQ(r.type, kPuback) << r.text;
    }
    // A qos 0 publication is acknowledged before the broker has it; a
    // confirmed one behind it on the same connection marks it as there.
    ASSERT_EQ(client.publish("marker", {}, 1).type, kPuback);

    Subscriber late(broker->port(), "retained/#");
    std::vector<Message> got = late.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    std::set<std::string> topics;
    for (const Message &m : got) {
        EXPECT_TRUE(m.retain) << m.topic;
        EXPECT_EQ(m.payload, (Bytes{'r', 'e', 't'}));
        topics.insert(m.topic);
    }
    EXPECT_EQ(topics.size(), 3u);
}

// Many clients, each with many requests outstanding on contexts of one
// socket as asynchronous publishes are: every request gets its own answer
// and becomes exactly one message. Far more qos 2 publications are out at
// once than the broker takes from one connection (mosquitto's default of
// 20), and one over that limit would be lost without an error. Over MQTT
// 3.1.1 vantord has to know the limit; over MQTT 5 the broker announces it.
class VantordLoad : public ServiceTest,
                    public ::testing::WithParamInterface<const char *>
{
};

INSTANTIATE_TEST_SUITE_P(MqttVersions, VantordLoad,
                         ::testing::Values("3.1.1", "5"), [](const auto &p) {
                             return std::string(p.param[0] == '5' ? "Mqtt5"
                                                                  : "Mqtt311");
                         });

TEST_P(VantordLoad, ManyConcurrentRequestsEachAnsweredAndPublishedOnce)
{
    start({std::string("--mqtt-version=") + GetParam()});
    Subscriber sub(broker->port(), "load/#");
    constexpr int kClients = 4;
    constexpr int kEach = 100;

    std::vector<std::thread> threads;
    std::vector<int> acks(kClients, 0);
    for (size_t c = 0; c < kClients; c++) {
        threads.emplace_back([c, &acks] {
            Client client;
            std::vector<Job> jobs(kEach);
            for (int i = 0; i < kEach; i++) {
                std::string topic =
                    "load/" + std::to_string(c) + "/" + std::to_string(i);
                start_job(client, jobs[size_t(i)], topic, uint8_t(i),
                          std::min(i % 4, 2));
            }
            for (Job &j : jobs)
                await_reply(j);
            for (Job &j : jobs)
                acks[c] += acknowledged(j);
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (size_t c = 0; c < kClients; c++)
        EXPECT_EQ(acks[c], kEach) << "client " << c;

    std::vector<Message> got = sub.wait_for(kClients * kEach);
    std::multiset<std::string> topics;
    for (const Message &m : got)
        topics.insert(m.topic);
    EXPECT_EQ(got.size(), size_t(kClients * kEach));
    for (int c = 0; c < kClients; c++) {
        for (int i = 0; i < kEach; i++) {
            std::string topic =
                "load/" + std::to_string(c) + "/" + std::to_string(i);
            EXPECT_EQ(topics.count(topic), 1u) << topic;
        }
    }
}

// mosquitto counts a qos 2 message against its in-flight limit (20) until
// its exchange ends, and acknowledges and drops any qos 1 or 2 message that
// arrives while the limit is reached. With the broker held still, 20 qos 2
// publications and then one qos 1 all reach it before it answers any: the
// qos 1 one must still be delivered, or its acknowledgement is a lie.
TEST_F(VantordPublish, Qos1BehindAFullQos2WindowIsDelivered)
{
    start();
    Subscriber sub(broker->port(), "mix/#");
    Client client;
    std::vector<Job> jobs(21);
    broker->pause();
    for (size_t i = 0; i < jobs.size(); i++) {
        bool last = i + 1 == jobs.size();
        std::string topic = last ? "mix/qos1" : "mix/qos2/" + std::to_string(i);
        ASSERT_TRUE(
            start_job(client, jobs[i], topic, uint8_t(i), last ? 1 : 2));
    }
    // Long enough for vantord to have written all it will while the
    // broker is stopped.
    std::this_thread::sleep_for(milliseconds(300));
    broker->resume();

    int acked = 0;
    for (Job &j : jobs) {
        await_reply(j);
        acked += acknowledged(j);
    }
    EXPECT_EQ(acked, 21);
    std::vector<Message> got = sub.until("mix/qos1", milliseconds(10000));
    bool qos1 = std::any_of(got.begin(), got.end(), [](const Message &m) {
        return m.topic == "mix/qos1";
    });
    EXPECT_TRUE(qos1) << "acknowledged, and dropped by the broker";
}

} // namespace
} // namespace vt
