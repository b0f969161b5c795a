// Requests that no well-behaved client sends: each is refused with error
// code 2 or costs the sender its connection, vantord keeps serving, and
// nothing reaches the broker.
#include <random>

#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include "fixture.h"
#include "vantor_messages_generated.h"

namespace vt
{
namespace
{

class VantordHostile : public ServiceTest
{
};

// A PubMsg as another writer might build it, with fields the codec's own
// serializer would never produce (a topic with a NUL, a missing field).
Bytes odd_pubmsg(const std::string &topic, bool with_topic, bool with_payload,
                 int16_t qos)
{
    flatbuffers::FlatBufferBuilder fbb;
    auto t = fbb.CreateString(topic.data(), topic.size());
    auto p = fbb.CreateVector(std::vector<uint8_t>{1, 2});
    vantor::wire::PubMsgBuilder b(fbb);
    if (with_topic)
        b.add_topic(t);
    if (with_payload)
        b.add_payload(p);
    b.add_qos(qos);
    fbb.Finish(b.Finish());
    return Bytes(fbb.GetBufferPointer(),
                 fbb.GetBufferPointer() + fbb.GetSize());
}

Bytes with_u32(Bytes b, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; i++)
        b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

Bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (uint8_t &c : b)
        c = static_cast<uint8_t>(gen());
    return b;
}

TEST_F(VantordHostile, MalformedRequestsGetCode2)
{
    start({"--max-payload=64"});
    Subscriber sub(broker->port());
    Client client;

    // "a/b", payload 11 22, qos 1, retain: the 48-byte layout with the
    // table at 16, the payload vector at 32 and the topic string at 40.
    Bytes good = pubmsg("a/b", {0x11, 0x22}, 1, true);
    ASSERT_EQ(good.size(), 48u);
    Bytes truncated(good.begin(), good.end() - 4);
    Bytes unterminated = good;
    unterminated[47] = 'x'; // the topic's NUL

    struct Case {
        const char *name;
        Bytes message;
    };
    const Case cases[] = {
        {"no type", {0x01}},
        {"unknown type 5", frame({}, 5)},
        {"unknown type 65535", frame(good, 0xffff)},
        {"reply type as a request", frame(good, kPuback)},
        {"error type as a request", frame(good, kError)},
        {"status with a body", frame(good, kStatus)},
        {"stats with a body", frame(good, kStats)},
        {"empty publish", frame({}, kPublish)},
        {"random bytes", frame(random_bytes(64, 7), kPublish)},
        {"truncated", frame(truncated, kPublish)},
        {"root offset past the end", frame(with_u32(good, 0, 4096), kPublish)},
        {"payload length past the end",
         frame(with_u32(good, 32, 0x7fffffff), kPublish)},
        {"topic length past the end",
         frame(with_u32(good, 40, 0xfffffff0), kPublish)},
        {"topic without its NUL", frame(unterminated, kPublish)},
        {"empty topic", frame(pubmsg("", {1}, 0, false), kPublish)},
        {"no topic", frame(odd_pubmsg("t", false, true, 0), kPublish)},
        {"topic with a NUL",
         frame(odd_pubmsg(std::string("a\0b", 3), true, true, 0), kPublish)},
        {"wildcard +", frame(pubmsg("a/+/b", {1}, 0, false), kPublish)},
        {"wildcard #", frame(pubmsg("a/#", {1}, 1, false), kPublish)},
        {"invalid UTF-8", frame(pubmsg("a/\xff\xfe", {1}, 0, false), kPublish)},
        {"overlong UTF-8", frame(pubmsg("\xc0\xaf", {1}, 0, false), kPublish)},
        {"topic over 65535 bytes",
         frame(pubmsg(std::string(65536, 't'), {1}, 0, false), kPublish)},
        {"qos 3", frame(pubmsg("q", {1}, 3, false), kPublish)},
        {"qos -1", frame(pubmsg("q", {1}, -1, false), kPublish)},
        {"payload over --max-payload",
         frame(pubmsg("big", Bytes(65, 'p'), 0, false), kPublish)},
    };
    for (const Case &c : cases) {
        Reply r = client.request(c.message);
        EXPECT_EQ(r.type, kError) << c.name << ": " << nng_strerror(r.error);
        EXPECT_EQ(r.code, 2) << c.name;
        EXPECT_FALSE(r.text.empty()) << c.name;
    }

    // The limit itself is fine, and nothing before it reached the broker.
    Reply r = client.publish("fits", Bytes(64, 'p'), 2);
    EXPECT_EQ(r.type, kPuback) << r.text;
    std::vector<Message> got = sub.until("fits");
    ASSERT_EQ(got.size(), 1u);
}

// Bytes that are not nng's protocol cost the connection; vantord goes on
// serving others.
TEST_F(VantordHostile, GarbledFramesDropTheConnection)
{
    start({"--max-payload=1024"});
    struct Case {
        const char *name;
        bool handshake;
        Bytes bytes;
    };
    const Case cases[] = {
        {"not the SP protocol", false, random_bytes(64, 3)},
        {"a frame of another type", true, {0x02, 0, 0, 0, 0, 0, 0, 0, 4}},
    };
    for (const Case &c : cases) {
        RawIpc conn;
        ASSERT_TRUE(conn.connected()) << c.name;
        if (c.handshake) {
            ASSERT_TRUE(conn.send_handshake()) << c.name;
        }
        conn.send(c.bytes.data(), c.bytes.size());
        EXPECT_TRUE(conn.wait_closed(milliseconds(5000))) << c.name;
    }
    Client client;
    Reply r = client.status();
    EXPECT_EQ(r.type, kStatus);
    EXPECT_TRUE(r.flag1);
}

// A request over the limit is read past without being kept and answered
// with the limit, whatever its size; the connection goes on.
TEST_F(VantordHostile, OversizedRequestsAreAnsweredWithTheLimit)
{
    start({"--max-payload=1024"});
    Client client;
    for (size_t payload : {size_t(1025), size_t(70000), size_t(3) << 20}) {
        Reply r = client.publish("big", Bytes(payload, 'x'), 1);
        EXPECT_EQ(r.type, kError) << payload;
        EXPECT_EQ(r.code, 2) << payload;
        EXPECT_NE(r.text.find("limit of 1024 bytes"), std::string::npos)
            << r.text;
    }
    Reply ok = client.publish("small", Bytes(1024, 'x'), 1);
    EXPECT_EQ(ok.type, kPuback);
    EXPECT_TRUE(ok.ack);
}

// A peer that hangs up before vantord has written its handshake makes the
// write fail; that failure must not end the listener's accepting. (Fewer
// of them than the listen backlog holds: each one may pause accepting for
// a moment, and a full backlog refuses the next client's connect.)
TEST_F(VantordHostile, PeersGoneBeforeTheHandshakeDoNotStopTheListener)
{
    start();
    for (int i = 0; i < 100; i++) {
        RawIpc gone;
        ASSERT_TRUE(gone.connected()) << i;
    }
    Client client(kServiceUrl, milliseconds(3000));
    Reply r = client.status();
    EXPECT_EQ(r.type, kStatus);
    EXPECT_TRUE(r.flag1);
}

} // namespace
} // namespace vt
