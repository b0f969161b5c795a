// What clients see while the broker is away or stalled.
#include <csignal>

#include <gtest/gtest.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "fixture.h"

namespace vt
{
namespace
{

class VantordOutage : public ServiceTest
{
};

TEST_F(VantordOutage, StoppedBrokerGivesCode1AndARestartedOneIsUsedAgain)
{
    start();
    Client client;
    Reply status = client.status();
    EXPECT_TRUE(status.flag1);
    EXPECT_TRUE(status.flag2);

    broker->stop();
    ASSERT_TRUE(wait_connected(false)) << service->log();
    status = client.status();
    EXPECT_FALSE(status.flag1);
    EXPECT_FALSE(status.flag2) << "not accepting without a broker";
    for (int qos : {0, 1, 2}) {
        Reply r = client.publish("down", {'x'}, qos);
        EXPECT_EQ(r.type, kError) << "qos " << qos;
        EXPECT_EQ(r.code, 1) << "qos " << qos;
        EXPECT_NE(r.text.find("not connected"), std::string::npos) << r.text;
    }

    broker->start();
    ASSERT_TRUE(wait_connected(true)) << service->log();
    Subscriber sub(broker->port());
    Reply r = client.publish("up/again", {'o', 'k'}, 1);
    EXPECT_EQ(r.type, kPuback) << r.text;
    EXPECT_TRUE(r.ack);
    std::vector<Message> got = sub.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "up/again");

    // Each change of the connection is logged once.
    std::string log = service->log();
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos;
             at = log.find(what, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("connected to the MQTT broker"), 2u) << log;
    EXPECT_EQ(count("lost the connection"), 1u) << log;
    // Failed attempts while it was away: at most the first one is told.
    EXPECT_LE(count("cannot connect"), 1u) << log;
}

// The client's REQ socket resends its request while vantord waits for the
// broker. The resends are sent here by hand on a raw socket, all while the
// broker is stalled, so that no timing decides whether they overlap.
TEST_F(VantordOutage, ResendsWhileTheBrokerStallsGiveOneMessageAndOneAnswer)
{
    start();
    Subscriber sub(broker->port());
    nng_socket raw;
    ASSERT_EQ(nng_req0_open_raw(&raw), 0);
    ASSERT_EQ(nng_socket_set_ms(raw, NNG_OPT_RECVTIMEO, 10000), 0);
    ASSERT_EQ(nng_dial(raw, kServiceUrl, nullptr, 0), 0);
    auto send = [&](uint32_t id, const Bytes &m) {
        nng_msg *msg = nullptr;
        ASSERT_EQ(nng_msg_alloc(&msg, 0), 0);
        nng_msg_header_append_u32(msg, id | 0x80000000u);
        nng_msg_append(msg, m.data(), m.size());
        ASSERT_EQ(nng_sendmsg(raw, msg, 0), 0);
    };
    auto receive = [&](uint32_t *id) {
        nng_msg *msg = nullptr;
        Reply r;
        if ((r.error = nng_recvmsg(raw, &msg, 0)) != 0)
            return r;
        nng_msg_header_trim_u32(msg, id);
        return decode_msg(msg);
    };

    Bytes request = frame(pubmsg("once", {'1'}, 1, false), kPublish);
    broker->pause();
    for (int copy = 0; copy < 3; copy++)
        send(7, request);
    // A status answer proves vantord has read all three copies, which came
    // before it on the same connection.
    send(8, frame({}, kStatus));
    uint32_t id = 0;
    Reply status = receive(&id);
    ASSERT_EQ(status.type, kStatus);
    EXPECT_EQ(id, 0x80000008u);
    broker->resume();

    Reply answer = receive(&id);
    EXPECT_EQ(answer.type, kPuback) << answer.text;
    EXPECT_TRUE(answer.ack);
    EXPECT_EQ(id, 0x80000007u);
    // Had the resends been answered too, those replies would come before
    // this one.
    send(9, frame({}, kStatus));
    Reply next = receive(&id);
    EXPECT_EQ(next.type, kStatus);
    EXPECT_EQ(id, 0x80000009u);

    // A resend after the answer (its reply lost on the way) is answered
    // again from what vantord remembers, not published again.
    send(7, request);
    Reply again = receive(&id);
    EXPECT_EQ(again.type, kPuback);
    EXPECT_TRUE(again.ack);
    EXPECT_EQ(id, 0x80000007u);

    Client client;
    ASSERT_EQ(client.publish("after", {}, 2).type, kPuback);
    std::vector<Message> got = sub.until("after");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].topic, "once");
    nng_close(raw);
}

TEST_F(VantordOutage, UnconfirmedPublicationIsAnsweredBeforeTheClientGivesUp)
{
    start();
    // The client library's own receive timeout.
    Client client(kServiceUrl, milliseconds(3000));
    broker->pause();
    Reply r = client.publish("stalled", {'s'}, 1);
    broker->resume();
    ASSERT_EQ(r.error, 0) << nng_strerror(r.error);
    EXPECT_EQ(r.type, kError);
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.text.find("2500 ms"), std::string::npos) << r.text;
}

} // namespace
} // namespace vt
