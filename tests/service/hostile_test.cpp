// Requests that no well-behaved client sends: each is refused with error
// code 2 or costs the sender its connection, vantord keeps serving, and
// nothing reaches the broker.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The handshake and then as many stats requests as 64 KiB holds: what a
// hostile peer writes at once, never to read the answers.
Bytes stats_flood()
{
    Bytes b{0, 'S', 'P', 0, 0x00, 0x30, 0, 0};
    for (uint32_t i = 0; b.size() + 15 <= 65536; i++) {
        uint32_t id = 0x80000000u | i;
        Bytes one{0x01,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  6,
                  static_cast<uint8_t>(id >> 24),
                  static_cast<uint8_t>(id >> 16),
                  static_cast<uint8_t>(id >> 8),
                  static_cast<uint8_t>(id),
                  0,
                  kStats};
        b.insert(b.end(), one.begin(), one.end());
    }
    return b;
}

// Another user (nobody) opens as many connections as one user may, writes
// the flood on each and reads nothing, until told to go: vantord's memory
// stays within a small bound, and the answers of the test's own user keep
// coming at once.
TEST_F(VantordHostile, AFloodThatIsNeverReadCostsLittleAndDelaysNobody)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's connections need root";
    start({"--socket-mode=0666"});
    const pid_t vantord = service->child().pid();
    Client client;
    ASSERT_EQ(client.status().type, kStatus);
    const long before = status_kb(vantord, "VmRSS:");
    const Bytes flood = stats_flood();
    ASSERT_GT(flood.size() / 15, 4300u);

    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t flooder = fork();
    ASSERT_GE(flooder, 0);
    if (flooder == 0) {
        close(ready[0]);
        close(go[1]);
        if (setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, kSocketPath, sizeof addr.sun_path - 1);
        int opened = 0;
        for (int i = 0; i < 256; i++) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) !=
                0)
                break;
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (send(fd, flood.data(), flood.size(), MSG_NOSIGNAL) > 0)
                opened++;
        }
        char c = opened == 256 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(go[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char c = 0;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y') << "the flood got all its connections in";

    // Three seconds of status requests and publications while vantord has
    // the flood to deal with.
    using Clock = std::chrono::steady_clock;
    auto worst = Clock::duration::zero();
    long peak = before;
    int failed = 0, published = 0;
    auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until) {
        auto t0 = Clock::now();
        Reply r = client.status();
        worst = std::max(worst, Clock::now() - t0);
        EXPECT_EQ(r.type, kStatus);
        if (published++ % 10 == 0)
            failed += client.publish("flood/probe", {'p'}, 1).type != kPuback;
        peak = std::max(peak, status_kb(vantord, "VmRSS:"));
        std::this_thread::sleep_for(milliseconds(5));
    }
    close(go[1]);
    int status = 0;
    waitpid(flooder, &status, 0);
    close(ready[0]);

    long grown_mib = (peak - before) / 1024;
    auto worst_ms = std::chrono::duration_cast<milliseconds>(worst).count();
    std::printf("flood: RSS +%ld MiB, worst status answer %lld ms\n", grown_mib,
                static_cast<long long>(worst_ms));
    EXPECT_EQ(failed, 0);
    // Sanitizers own most of the memory and slow every request.
    if (kMemoryIsOurs) {
        EXPECT_LE(grown_mib, 64);
    }
    // Well within what a loaded machine allows; unbounded, the flood held
    // answers back for seconds.
    EXPECT_LT(worst_ms, kMemoryIsOurs ? 250 : 1000);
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
// with the limit, whatever its size (the largest here is beyond the room
// kept for a topic and properties, so it is read past); the connection
// goes on.
TEST_F(VantordHostile, OversizedRequestsAreAnsweredWithTheLimit)
{
    start({"--max-payload=1024"});
    Client client;
    for (size_t payload : {size_t(1025), size_t(70000), size_t(8) << 20}) {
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

// ---------------------------------------------------------------- cheap

// What a peer costs vantord when all it gets are answers it need not
// compute: a user the allow lists leave out, and the resend check of a
// publication.
class VantordCheapAnswers : public ServiceTest
{
  protected:
    // vantord with allow lists that leave the test itself out.
    void start_refusing_us()
    {
        broker = std::make_unique<Mosquitto>();
        service = std::make_unique<Vantord>(std::vector<std::string>{
            "--allow-uid=" + std::to_string(getuid() + 1),
            "--broker-port=" + std::to_string(broker->port())});
    }
};

// A request as a REQ socket frames it: the message flag, the length, the
// request id and the message (body and type trailer).
Bytes request_frame(uint32_t id, const Bytes &message)
{
    uint64_t len = 4 + message.size();
    Bytes f = {1};
    for (int i = 7; i >= 0; i--)
        f.push_back(static_cast<uint8_t>(len >> (8 * i)));
    id |= 0x80000000u;
    for (int i = 3; i >= 0; i--)
        f.push_back(static_cast<uint8_t>(id >> (8 * i)));
    f.insert(f.end(), message.begin(), message.end());
    return f;
}

// A user the allow lists leave out opens as many connections as it may
// and writes 64 KiB of stats requests on each (4369 of them), reading
// nothing: every one is answered "not allowed", and what vantord holds for
// that stays small because such a user gets only a few connections.
TEST_F(VantordCheapAnswers, RefusedUserFloodingWithoutReadingStaysSmall)
{
    start_refusing_us();
    pid_t pid = service->child().pid();
    {
        RawIpc probe;
        ASSERT_TRUE(probe.connected());
    }
    std::this_thread::sleep_for(milliseconds(200));
    long before = status_kb(pid, "VmRSS:");
    ASSERT_GT(before, 0);

    Bytes flood;
    const Bytes stats_request = frame({}, kStats);
    for (uint32_t i = 0; flood.size() + 15 <= 64 * 1024; i++) {
        Bytes f = request_frame(i, stats_request);
        flood.insert(flood.end(), f.begin(), f.end());
    }
    ASSERT_EQ(flood.size() / 15, 4369u);
    std::vector<std::unique_ptr<RawIpc>> conns;
    for (int i = 0; i < 256; i++) {
        conns.push_back(std::make_unique<RawIpc>());
        if (!conns.back()->connected())
            continue;
        // Those turned away fail here; the others are all read.
        if (conns.back()->send_handshake())
            conns.back()->send(flood.data(), flood.size());
    }
    // The peak, once every connection it kept was read through.
    std::this_thread::sleep_for(milliseconds(1500));
    long peak = status_kb(pid, "VmHWM:");
    long growth_mib = (peak - before) / 1024;
    std::printf("refused flood: RSS %ld KiB before, peak %ld KiB (+%ld MiB)\n",
                before, peak, growth_mib);
    if (kMemoryIsOurs) {
        EXPECT_LE(growth_mib, 16);
    }
    conns.clear();
    // Turned away, and told why, in the log.
    EXPECT_TRUE(eventually([&] {
        return service->log().find("max-connections-refused-per-uid") !=
               std::string::npos;
    })) << service->log();
}

// Two publications that share a pid (two sockets of one process), a
// request id, a topic and all but one byte in the middle of the payload
// are two publications, and both reach the broker.
TEST_F(VantordCheapAnswers, PublicationsDifferingInOneByteAreBothPublished)
{
    start();
    Subscriber sub(broker->port());
    Bytes payload(1000, 'p');
    Bytes other = payload;
    other[500] = 'q';
    for (const Bytes *p : {&payload, &other}) {
        RawIpc conn;
        ASSERT_TRUE(conn.connected());
        ASSERT_TRUE(conn.send_handshake());
        Bytes f =
            request_frame(7, frame(pubmsg("twins", *p, 1, false), kPublish));
        ASSERT_TRUE(conn.send(f.data(), f.size()));
        // Published (or not) before the connection goes.
        sub.wait_for(p == &payload ? 1 : 2, milliseconds(3000));
    }
    Reply r = Client().publish("twins/end", {'e'}, 2);
    ASSERT_EQ(r.type, kPuback) << r.text;
    std::vector<Message> got = sub.until("twins/end");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, payload);
    EXPECT_EQ(got[1].payload, other);
}

} // namespace
} // namespace vt
