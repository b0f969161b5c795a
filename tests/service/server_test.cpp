// vantord's client side in this process, on a socket of its own, with a
// stand-in broker session: real nng REQ sockets and hand-made frames
// against its framing, resend handling and connection bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "config.h"
#include "fake_session.h"
#include "loop.h"
#include "outbox.h"
#include "server.h"
#include "requests.h"
#include "store.h"
#include "vantor.h"
#include "verify.h"
#include "wire.h"

using namespace vantord;
namespace wire = vantor::wire;

namespace
{

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

Bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes publish_body(const std::string &topic, int qos)
{
    void *buf = nullptr;
    size_t size = 0;
    serialize_pubmsg(topic.c_str(), "payload", 7, qos, false, &buf, &size);
    Bytes b(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size);
    std::free(buf);
    b.push_back(0);
    b.push_back(wire::kTypePublish);
    return b;
}

const Bytes kStatus{0, wire::kTypeStatus};

// The settings, made before anything that reads them.
struct CoreConfig {
    explicit CoreConfig(void (*tweak)(Config &))
    {
        char tmpl[] = "/tmp/vantord-core-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path = dir_ + "/sock";
        config_.listen = "ipc://" + path;
        if (tweak != nullptr)
            tweak(config_);
    }
    std::string dir_;
    std::string path;
    Config config_;
};

// vantord's core on a loop thread of its own.
class Core : private CoreConfig
{
  public:
    using CoreConfig::path;
    explicit Core(void (*tweak)(Config &) = nullptr) : Core(tweak, "", 0) {}
    // With a store on store_file, started as vantord starts at the wall
    // clock's now_ms.
    Core(void (*tweak)(Config &), const std::string &store_file, int64_t now_ms)
        : CoreConfig(tweak)
    {
        if (!store_file.empty()) {
            std::string why;
            store_ = Store::open(store_file, &why);
            EXPECT_NE(store_, nullptr) << why;
            if (store_ != nullptr) {
                outbox_.use_store(*store_, StoreLimits());
                requests_.recall(*store_, now_ms);
            }
        }
        outbox_.bind(session);
        requests_.bind(server, session, outbox_);
        ConnectionLimits limits = server.limits();
        limits.handshake_timeout = milliseconds(300);
        limits.message_timeout = milliseconds(300);
        limits.stall_timeout = milliseconds(300);
        limits.max_unsent = 4096;
        server.set_limits(limits);
        ok = server.start();
        session.go_up();
        thread_ = std::thread([this] {
            while (!stop_)
                loop_.turn(milliseconds(20));
        });
    }
    ~Core()
    {
        stop_ = true;
        thread_.join();
        server.stop_listening();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }

    // Runs f on the loop thread and returns what it returned.
    template <typename F> auto on_loop(F f) -> decltype(f())
    {
        std::promise<decltype(f())> p;
        auto fut = p.get_future();
        loop_.post([&] { p.set_value(f()); });
        return fut.get();
    }
    size_t published()
    {
        return on_loop([this] { return session.sent.size(); });
    }
    size_t connections()
    {
        return on_loop([this] { return server.connections(); });
    }
    uint64_t stats_renders()
    {
        return on_loop([this] { return requests_.stats_renders(); });
    }
    bool eventually(const std::function<bool()> &cond,
                    milliseconds bound = milliseconds(5000))
    {
        auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            if (cond())
                return true;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return cond();
    }

    bool ok = false;

  private:
    Loop loop_;

  public:
    Stats stats;

  private:
    std::unique_ptr<Store> store_; // outlives the outbox
    Requests requests_{loop_, config_, stats};
    Outbox outbox_{loop_, OutboxLimits(), requests_};

  public:
    Server server{loop_, config_, requests_, stats};
    FakeSession session{outbox_};

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A client that writes nng's framing by hand.
class Raw
{
  public:
    // One end of a connection whose other end vantord was handed.
    explicit Raw(int fd) : fd_(fd) {}
    explicit Raw(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) !=
            0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Raw()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool send(const Bytes &b)
    {
        return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(b.size());
    }
    bool handshake()
    {
        return send({0, 'S', 'P', 0, 0x00, 0x30, 0, 0});
    }
    bool request(const Bytes &backtrace, const Bytes &body)
    {
        Bytes msg = backtrace;
        msg.insert(msg.end(), body.begin(), body.end());
        Bytes f{wire::kFrameMessage};
        for (int i = 7; i >= 0; i--)
            f.push_back(static_cast<uint8_t>(uint64_t{msg.size()} >> (8 * i)));
        f.insert(f.end(), msg.begin(), msg.end());
        return send(f);
    }
    // Reads n bytes, or false at the bound or when the peer closed.
    bool read(size_t n, Bytes *out, milliseconds bound = milliseconds(5000))
    {
        out->clear();
        while (out->size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(bound.count())) <= 0)
                return false;
            uint8_t buf[4096];
            ssize_t r =
                ::recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
            if (r <= 0)
                return false;
            out->insert(out->end(), buf, buf + r);
        }
        return true;
    }
    // The next reply's message (backtrace, body, type), past the handshake
    // when it has not been read yet.
    bool reply(Bytes *msg)
    {
        Bytes head;
        if (!handshake_read_) {
            if (!read(8, &head))
                return false;
            handshake_read_ = true;
        }
        if (!read(9, &head) || head[0] != wire::kFrameMessage)
            return false;
        uint64_t len = 0;
        for (size_t i = 1; i <= 8; i++)
            len = (len << 8) | head[i];
        return read(static_cast<size_t>(len), msg);
    }
    // Whether the peer closed the connection within the bound.
    bool closed(milliseconds bound = milliseconds(5000))
    {
        auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                uint8_t buf[4096];
                ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
                if (r == 0 || (r < 0 && errno == ECONNRESET))
                    return true;
            }
        }
        return false;
    }
    int fd() const
    {
        return fd_;
    }

  private:
    int fd_ = -1;
    bool handshake_read_ = false;
};

// The type of a reply message of `header` bytes of backtrace.
uint16_t type_of(const Bytes &msg)
{
    return static_cast<uint16_t>(msg[msg.size() - 2] << 8 |
                                 msg[msg.size() - 1]);
}

TEST(VantordCore, AnNngClientGetsItsAnswersAndResendsPublishOnce)
{
    Core core;
    ASSERT_TRUE(core.ok);
    nng_socket req;
    ASSERT_EQ(nng_req0_open(&req), 0);
    ASSERT_EQ(nng_socket_set_ms(req, NNG_OPT_REQ_RESENDTIME, 100), 0);
    ASSERT_EQ(nng_socket_set_ms(req, NNG_OPT_RECVTIMEO, 5000), 0);
    std::string url = "ipc://" + core.path;
    ASSERT_EQ(nng_dial(req, url.c_str(), nullptr, 0), 0);

    ASSERT_EQ(nng_send(req, const_cast<uint8_t *>(kStatus.data()), 2, 0), 0);
    void *buf = nullptr;
    size_t size = 0;
    ASSERT_EQ(nng_recv(req, &buf, &size, NNG_FLAG_ALLOC), 0);
    ASSERT_GE(size, 2u);
    const auto *b = static_cast<const uint8_t *>(buf);
    EXPECT_EQ(b[size - 1], wire::kTypeStatus);
    bool flag1 = false, flag2 = false;
    ASSERT_TRUE(vantor::codec::verify_statusmsg(b, size - 2));
    deserialize_statusmsg(b, &flag1, &flag2);
    EXPECT_TRUE(flag1);
    EXPECT_TRUE(flag2);
    nng_free(buf, size);

    // Unconfirmed for a while: nng resends it several times meanwhile.
    Bytes pub = publish_body("a/b", 1);
    ASSERT_EQ(nng_send(req, pub.data(), pub.size(), 0), 0);
    std::this_thread::sleep_for(milliseconds(450));
    EXPECT_EQ(core.published(), 1u);
    core.on_loop([&] {
        core.session.confirm(core.session.sent[0].mid);
        return 0;
    });
    ASSERT_EQ(nng_recv(req, &buf, &size, NNG_FLAG_ALLOC), 0);
    b = static_cast<const uint8_t *>(buf);
    EXPECT_EQ(b[size - 1], wire::kTypePuback);
    bool ack = false;
    ASSERT_TRUE(vantor::codec::verify_pubackmsg(b, size - 2));
    deserialize_pubackmsg(b, &ack);
    EXPECT_TRUE(ack);
    nng_free(buf, size);
    EXPECT_EQ(core.published(), 1u);
    nng_close(req);
}

// After a broken connection a REQ socket resends what it waits for on the
// next one, under the same id: it is the same publication.
TEST(VantordCore, ARequestResentOnANewConnectionIsPublishedOnce)
{
    Core core;
    ASSERT_TRUE(core.ok);
    Bytes id = be32(0x80001234);
    Bytes pub = publish_body("x/y", 1);
    {
        Raw first(core.path);
        ASSERT_TRUE(first.handshake());
        ASSERT_TRUE(first.request(id, pub));
        ASSERT_TRUE(core.eventually([&] { return core.published() == 1; }));
    }
    Raw second(core.path);
    ASSERT_TRUE(second.handshake());
    ASSERT_TRUE(second.request(id, pub));
    // A different publication under the same id is another one.
    ASSERT_TRUE(second.request(be32(0x80001235), publish_body("x/z", 1)));
    ASSERT_TRUE(core.eventually([&] { return core.published() == 2; }));
    core.on_loop([&] {
        for (const auto &s : core.session.sent)
            core.session.confirm(s.mid);
        return 0;
    });
    Bytes msg;
    ASSERT_TRUE(second.reply(&msg));
    EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 4), id);
    EXPECT_EQ(type_of(msg), wire::kTypePuback);
    ASSERT_TRUE(second.reply(&msg));
    EXPECT_EQ(type_of(msg), wire::kTypePuback);
    EXPECT_EQ(core.published(), 2u);
}

// A resend on a new connection is known by its peer's uid and pid, its
// request id and all of its content: a publication that differs from the
// first in anything, or comes from another user with the same pid (a pid
// reused, or one of another pid namespace), is a new one.
TEST(VantordCore, OnlyTheSamePublicationOfTheSamePeerIsAResend)
{
    struct Pub {
        uid_t uid;
        std::string topic;
        std::string payload;
        int qos;
        bool retain;
    };
    const std::string kPayload(3000, 'p');
    std::string middle = kPayload;
    middle[1500] = 'q';
    const Pub first{1000, "t/a", kPayload, 1, false};
    struct Case {
        const char *name;
        Pub second;
        size_t published;
    } cases[] = {
        {"the same: a resend", first, 1},
        {"one byte in the middle", {1000, "t/a", middle, 1, false}, 2},
        {"the last byte", {1000, "t/a", kPayload.substr(1) + "x", 1, false}, 2},
        {"another user", {1001, "t/a", kPayload, 1, false}, 2},
        {"another topic", {1000, "t/b", kPayload, 1, false}, 2},
        {"another qos", {1000, "t/a", kPayload, 2, false}, 2},
        {"retained", {1000, "t/a", kPayload, 1, true}, 2},
    };
    auto body_of = [](const Pub &p) {
        void *buf = nullptr;
        size_t size = 0;
        serialize_pubmsg(p.topic.c_str(), p.payload.data(), p.payload.size(),
                         p.qos, p.retain, &buf, &size);
        Bytes b(static_cast<uint8_t *>(buf),
                static_cast<uint8_t *>(buf) + size);
        std::free(buf);
        b.push_back(0);
        b.push_back(wire::kTypePublish);
        return b;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        ASSERT_TRUE(core.ok);
        // The peer as the kernel told it: one pid for both.
        auto connect_as = [&](uid_t uid) {
            int sv[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv),
                      0);
            Peer peer;
            peer.uid = uid;
            peer.gid = uid;
            peer.pid = 4242;
            core.on_loop([&] { return core.server.adopt(sv[0], peer); });
            return std::make_unique<Raw>(sv[1]);
        };
        const Bytes id = be32(0x80000077);
        Bytes msg;
        {
            std::unique_ptr<Raw> a = connect_as(first.uid);
            ASSERT_TRUE(a->handshake());
            ASSERT_TRUE(a->request(id, body_of(first)));
            ASSERT_TRUE(core.eventually([&] { return core.published() == 1; }));
        }
        std::unique_ptr<Raw> b = connect_as(c.second.uid);
        ASSERT_TRUE(b->handshake());
        ASSERT_TRUE(b->request(id, body_of(c.second)));
        if (c.published == 2) {
            EXPECT_TRUE(core.eventually([&] { return core.published() == 2; }));
        }
        core.on_loop([&] {
            for (const auto &s : core.session.sent)
                core.session.confirm(s.mid);
            return 0;
        });
        ASSERT_TRUE(b->reply(&msg));
        EXPECT_EQ(type_of(msg), wire::kTypePuback);
        EXPECT_EQ(core.published(), c.published);
    }
}

int64_t wall_ms()
{
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A qos 2 request that one vantord stored and died before answering is
// resent, by the same peer under the same id, to the next vantord on the
// same store: answered as its publication stands there, not published
// again, as long as the answer may still be asked for.
TEST(VantordCore, AQos2RequestResentToTheNextVantordIsAnsweredFromItsStore)
{
    struct Case {
        const char *name;
        bool delivered;   // the first vantord's broker confirmed it
        int64_t later_ms; // the next vantord starts this much later
        bool stored;      // the resend's answer says stored
        size_t published; // by the next vantord, the stored row included
    } cases[] = {
        {"still stored", false, 0, true, 1},
        {"delivered", true, 0, false, 0},
        {"its time up: a new publication", true, 6000, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/vantord-core-store-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::string file = dir + "/outbox.db";
        const Bytes id = be32(0x80000099);
        const Bytes body = publish_body("t/q2", 2);
        {
            Core first(nullptr, file, wall_ms());
            ASSERT_TRUE(first.ok);
            Raw a(first.path);
            ASSERT_TRUE(a.handshake());
            ASSERT_TRUE(a.request(id, body));
            ASSERT_TRUE(
                first.eventually([&] { return first.published() == 1; }));
            if (c.delivered) {
                first.on_loop([&] {
                    first.session.confirm(first.session.sent[0].mid);
                    return 0;
                });
            }
            // Its answer never read: the client resends.
        }
        Core next(nullptr, file, wall_ms() + c.later_ms);
        ASSERT_TRUE(next.ok);
        Raw b(next.path);
        ASSERT_TRUE(b.handshake());
        ASSERT_TRUE(b.request(id, body));
        Bytes msg;
        ASSERT_TRUE(b.reply(&msg));
        ASSERT_EQ(type_of(msg), wire::kTypePuback);
        bool ack = false, stored = false;
        Bytes reply_body(msg.begin() + 4, msg.end() - 2);
        ASSERT_TRUE(vantor::codec::verify_pubackmsg(reply_body.data(),
                                                    reply_body.size()));
        deserialize_pubackmsg_ex(reply_body.data(), &ack, &stored);
        EXPECT_TRUE(ack);
        EXPECT_EQ(stored, c.stored);
        next.on_loop([] { return 0; }); // past the turn that answered
        EXPECT_EQ(next.published(), c.published);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
}

TEST(VantordCore, RequestsThroughDevicesAreAnsweredWithTheirBacktrace)
{
    Core core;
    ASSERT_TRUE(core.ok);
    Raw raw(core.path);
    ASSERT_TRUE(raw.handshake());
    for (size_t hops = 0; hops < wire::kMaxBacktraceWords; hops++) {
        Bytes bt;
        for (size_t h = 0; h < hops; h++) {
            Bytes w = be32(static_cast<uint32_t>(h + 1));
            bt.insert(bt.end(), w.begin(), w.end());
        }
        Bytes id = be32(0x80000000u | static_cast<uint32_t>(hops + 1));
        bt.insert(bt.end(), id.begin(), id.end());
        ASSERT_TRUE(raw.request(bt, kStatus));
        Bytes msg;
        ASSERT_TRUE(raw.reply(&msg)) << hops << " hops";
        ASSERT_GT(msg.size(), bt.size());
        EXPECT_EQ(Bytes(msg.data(), msg.data() + bt.size()), bt);
        EXPECT_EQ(type_of(msg), wire::kTypeStatus);
    }
    // One word more than nng forwards: dropped, and the peer stays.
    Bytes too_many;
    for (size_t h = 0; h < wire::kMaxBacktraceWords; h++) {
        Bytes w = be32(1);
        too_many.insert(too_many.end(), w.begin(), w.end());
    }
    Bytes id = be32(0x80000099);
    too_many.insert(too_many.end(), id.begin(), id.end());
    ASSERT_TRUE(raw.request(too_many, kStatus));
    ASSERT_TRUE(raw.request(be32(0x80000100), kStatus));
    Bytes msg;
    ASSERT_TRUE(raw.reply(&msg));
    EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 4), be32(0x80000100));
}

TEST(VantordCore, PeersThatSpeakSomethingElseAreClosed)
{
    Core core;
    ASSERT_TRUE(core.ok);
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"a REP0 socket", {0, 'S', 'P', 0, 0x00, 0x31, 0, 0}},
        {"not SP at all", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'}},
        {"a frame that is not a message",
         {0, 'S', 'P', 0, 0x00, 0x30, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a request without an id",
         {0, 'S', 'P', 0, 0x00, 0x30, 0, 0, 0x01, 0, 0,
          0, 0,   0,   0, 0,    4,    0, 0, 0,    1}},
    };
    for (const Case &c : cases) {
        Raw raw(core.path);
        ASSERT_TRUE(raw.send(c.bytes)) << c.name;
        EXPECT_TRUE(raw.closed()) << c.name;
    }
    EXPECT_TRUE(core.eventually([&] { return core.connections() == 0; }));
    ClientCounts counted = core.on_loop([&] { return core.stats.clients; });
    EXPECT_EQ(counted.accepted, std::size(cases));
    EXPECT_EQ(counted.refused_protocol, std::size(cases));
    EXPECT_EQ(counted.refused_timeouts, 0u);
    EXPECT_EQ(counted.refused_limits, 0u);
}

// A message over the limit is read past in pieces, kept no more than its
// backtrace, and answered with the limit; then the connection goes on. One
// that never ends has the time of any message.
TEST(VantordCore, OversizedRequestsAreAnsweredNotKept)
{
    Core core([](Config &c) { c.max_payload = 100; });
    ASSERT_TRUE(core.ok);
    Raw raw(core.path);
    ASSERT_TRUE(raw.handshake());
    size_t limit =
        core.on_loop([&] { return core.server.limits().max_message; });
    uint64_t len = limit + 1 + 4 * 1024 * 1024;
    Bytes head{wire::kFrameMessage};
    for (int i = 7; i >= 0; i--)
        head.push_back(static_cast<uint8_t>(len >> (8 * i)));
    Bytes id = be32(0x80000042);
    head.insert(head.end(), id.begin(), id.end());
    ASSERT_TRUE(raw.send(head));
    Bytes chunk(64 * 1024, 'x');
    for (uint64_t sent = 4; sent < len;) {
        size_t n =
            static_cast<size_t>(std::min<uint64_t>(chunk.size(), len - sent));
        ASSERT_TRUE(raw.send(Bytes(chunk.data(), chunk.data() + n)));
        sent += n;
    }
    Bytes msg;
    ASSERT_TRUE(raw.reply(&msg));
    EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 4), id);
    ASSERT_EQ(type_of(msg), wire::kTypeError);
    std::string text(msg.begin() + 4, msg.end() - 2);
    EXPECT_NE(text.find("limit of 100 bytes"), std::string::npos) << text;

    ASSERT_TRUE(raw.request(be32(0x80000043), kStatus));
    ASSERT_TRUE(raw.reply(&msg));
    EXPECT_EQ(type_of(msg), wire::kTypeStatus);

    Raw endless(core.path);
    ASSERT_TRUE(endless.handshake());
    ASSERT_TRUE(endless.send({0x01, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 1}));
    EXPECT_TRUE(endless.closed());
}

// The limits are 300 ms here; idle clients with nothing half-sent stay.
TEST(VantordCore, StalledPeersAreClosedAndIdleOnesStay)
{
    Core core;
    ASSERT_TRUE(core.ok);
    Raw idle(core.path);
    ASSERT_TRUE(idle.handshake());

    Raw half_handshake(core.path);
    ASSERT_TRUE(half_handshake.send({0, 'S', 'P'}));
    Raw half_message(core.path);
    ASSERT_TRUE(half_message.handshake());
    ASSERT_TRUE(half_message.send({0x01, 0, 0, 0, 0, 0, 0, 0, 100, 0x80}));
    // One byte every 100 ms keeps nothing alive: the message as a whole
    // has its time.
    Raw dribble(core.path);
    ASSERT_TRUE(dribble.handshake());
    ASSERT_TRUE(dribble.send({0x01, 0, 0, 0, 0, 0, 0, 0, 100}));
    for (int i = 0; i < 8; i++) {
        std::this_thread::sleep_for(milliseconds(100));
        dribble.send({0});
    }
    EXPECT_TRUE(half_handshake.closed());
    EXPECT_TRUE(half_message.closed());
    EXPECT_TRUE(dribble.closed());

    // A peer that sends and never reads: reading it stops once its
    // replies pile up, and it is closed when they do not drain.
    Raw deaf(core.path);
    ASSERT_TRUE(deaf.handshake());
    int small = 4096;
    setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Bytes many;
    for (uint32_t i = 0; i < 20000; i++) {
        Bytes one{0x01, 0, 0, 0, 0, 0, 0, 0, 6};
        Bytes id = be32(0x80000000u | i);
        one.insert(one.end(), id.begin(), id.end());
        one.insert(one.end(), kStatus.begin(), kStatus.end());
        many.insert(many.end(), one.begin(), one.end());
    }
    // Not all of it may go in: vantord stops reading.
    timeval tv{2, 0};
    setsockopt(deaf.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::send(deaf.fd(), many.data(), many.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(core.eventually([&] {
        return core.on_loop([&] { return core.server.connections(); }) == 1;
    })) << "the idle one alone remains";

    Bytes msg;
    ASSERT_TRUE(idle.request(be32(0x80000001), kStatus));
    EXPECT_TRUE(idle.reply(&msg)) << "the idle client is still served";
    // Each of the four was slow at something; none spoke wrongly.
    ClientCounts counted = core.on_loop([&] { return core.stats.clients; });
    EXPECT_EQ(counted.accepted, 5u);
    EXPECT_EQ(counted.refused_timeouts, 4u);
    EXPECT_EQ(counted.refused_protocol, 0u);
}

// With the default limits, a client that is behind with reading its
// replies gets no more of its requests read until it catches up: vantord
// reads ahead of it by one read (64 KiB of requests) and what the socket
// holds, not by the hundreds of KiB the kernel and a large queue would
// allow. Once it reads, every request is answered once and in order,
// through as many pauses as that takes.
TEST(VantordCore, AClientBehindWithItsRepliesIsNotReadAheadAndLosesNone)
{
    Core core;
    ASSERT_TRUE(core.ok);
    core.on_loop([&] {
        ConnectionLimits limits = core.server.limits();
        ConnectionLimits defaults;
        limits.max_unsent = defaults.max_unsent;
        limits.socket_buffer = defaults.socket_buffer;
        limits.stall_timeout = milliseconds(5000);
        core.server.set_limits(limits);
        return 0;
    });
    Raw slow(core.path);
    ASSERT_TRUE(slow.handshake());

    // 15 bytes each, 225 KB in all: what vantord does not read waits in
    // the client's socket, which holds it all.
    constexpr uint32_t kCount = 15000;
    constexpr uint32_t kPerRead = 64 * 1024 / 15;
    Bytes all;
    for (uint32_t i = 1; i <= kCount; i++) {
        Bytes one{wire::kFrameMessage, 0, 0, 0, 0, 0, 0, 0, 6};
        Bytes id = be32(0x80000000u | i);
        one.insert(one.end(), id.begin(), id.end());
        one.insert(one.end(), kStatus.begin(), kStatus.end());
        all.insert(all.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(slow.send(all));

    auto answered = [&] {
        return core.on_loop([&] { return core.stats.replies_sent; });
    };
    uint64_t before = 0, now = answered();
    while (now != before) {
        std::this_thread::sleep_for(milliseconds(100));
        before = now;
        now = answered();
    }
    EXPECT_GT(now, 0u);
    EXPECT_LT(now, 2 * kPerRead) << "requests answered while not read";

    for (uint32_t i = 1; i <= kCount; i++) {
        Bytes msg;
        ASSERT_TRUE(slow.reply(&msg)) << "reply " << i;
        ASSERT_EQ(Bytes(msg.begin(), msg.begin() + 4), be32(0x80000000u | i));
        ASSERT_EQ(type_of(msg), wire::kTypeStatus);
    }
    EXPECT_EQ(answered(), kCount);
}

// One user may hold max-connections-per-uid connections, and only users
// with few connections get the last eighth of max-connections.
TEST(VantordCore, ConnectionsAreBoundedPerUserWithTheLastPlacesKept)
{
    struct Case {
        const char *name;
        void (*tweak)(Config &);
        size_t admitted;
    } cases[] = {
        {"per user",
         [](Config &c) {
             c.max_connections = 16;
             c.max_connections_per_uid = 5;
         },
         5},
        {"the reserve",
         [](Config &c) {
             c.max_connections = 16;
             c.max_connections_per_uid = 16;
         },
         14},
        {"a user the allow lists leave out",
         [](Config &c) {
             c.max_connections = 16;
             c.max_connections_per_uid = 16;
             c.allow_uids = {getuid() + 1};
             c.has_allow_list = true;
         },
         4},
    };
    for (const Case &c : cases) {
        Core core(c.tweak);
        ASSERT_TRUE(core.ok) << c.name;
        std::vector<std::unique_ptr<Raw>> conns;
        size_t admitted = 0;
        for (int i = 0; i < 18; i++) {
            conns.push_back(std::make_unique<Raw>(core.path));
            Bytes hs;
            // An admitted peer gets the handshake; a refused one is closed.
            if (conns.back()->read(8, &hs, milliseconds(2000)))
                admitted++;
        }
        EXPECT_EQ(admitted, c.admitted) << c.name;
        EXPECT_EQ(core.connections(), c.admitted) << c.name;
        ClientCounts counted = core.on_loop([&] { return core.stats.clients; });
        EXPECT_EQ(counted.accepted, c.admitted) << c.name;
        EXPECT_EQ(counted.refused_limits, 18 - c.admitted) << c.name;
    }
}

TEST(VantordCore, APeerOffTheAllowListsIsToldSo)
{
    Core core([](Config &c) {
        c.allow_uids = {getuid() + 1};
        c.has_allow_list = true;
    });
    ASSERT_TRUE(core.ok);
    Raw raw(core.path);
    ASSERT_TRUE(raw.handshake());
    ASSERT_TRUE(raw.request(be32(0x80000001), publish_body("a", 1)));
    Bytes msg;
    ASSERT_TRUE(raw.reply(&msg));
    ASSERT_EQ(type_of(msg), wire::kTypeError);
    Bytes body(msg.begin() + 4, msg.end() - 2);
    ASSERT_TRUE(vantor::codec::verify_errmsg(body.data(), body.size()));
    int code = 0;
    char *text = nullptr;
    deserialize_errmsg(body.data(), &code, &text);
    EXPECT_EQ(code, wire::kErrNotAllowed);
    EXPECT_NE(std::string(text).find("not allowed"), std::string::npos);
    std::free(text);
    EXPECT_EQ(core.published(), 0u);
    // Refused too, but no publication.
    ASSERT_TRUE(raw.request(be32(0x80000002), kStatus));
    ASSERT_TRUE(raw.reply(&msg));
    EXPECT_EQ(type_of(msg), wire::kTypeError);
    Stats counted = core.on_loop([&] { return core.stats; });
    EXPECT_EQ(counted.publications.received, 1u);
    EXPECT_EQ(counted.publications.not_allowed, 1u);
    EXPECT_EQ(counted.replies_sent, 2u);
}

// A flood of stats requests is answered from one rendering per turn, or
// per kStatsFresh while nothing changes; a request after other traffic
// sees that traffic.
TEST(VantordCore, StatsRepliesAreRenderedOnlyWhenTheyChange)
{
    Core core;
    ASSERT_TRUE(core.ok);
    Raw raw(core.path);
    ASSERT_TRUE(raw.handshake());
    const uint64_t renders_before = core.stats_renders();
    const uint32_t kFlood = 3000;
    auto started = std::chrono::steady_clock::now();
    Bytes flood;
    for (uint32_t i = 0; i < kFlood; i++) {
        Bytes one{wire::kFrameMessage, 0, 0, 0, 0, 0, 0, 0, 6};
        Bytes id = be32(0x80000000u | i);
        one.insert(one.end(), id.begin(), id.end());
        one.push_back(0);
        one.push_back(wire::kTypeStats);
        flood.insert(flood.end(), one.begin(), one.end());
    }
    // In pieces, as a client sending them one by one would.
    for (size_t at = 0; at < flood.size(); at += 1500) {
        ASSERT_TRUE(raw.send(
            Bytes(flood.begin() + static_cast<long>(at),
                  flood.begin() +
                      static_cast<long>(std::min(at + 1500, flood.size())))));
    }
    Bytes msg, first;
    for (uint32_t i = 0; i < kFlood; i++) {
        ASSERT_TRUE(raw.reply(&msg)) << i;
        ASSERT_EQ(type_of(msg), wire::kTypeStats);
        if (i == 0)
            first.assign(msg.begin() + 4, msg.end());
    }
    auto took = std::chrono::steady_clock::now() - started;
    uint64_t renders = core.stats_renders() - renders_before;
    uint64_t bound = 2 + static_cast<uint64_t>(took / Requests::kStatsFresh);
    EXPECT_LE(renders, bound) << "in " << kFlood << " replies";
    EXPECT_GE(renders, 1u);

    // A publication answered: the next stats reply counts it, and a status
    // reply since then.
    ASSERT_TRUE(raw.request(be32(0x80100000), publish_body("s", 1)));
    ASSERT_TRUE(core.eventually([&] { return core.published() == 1; }));
    core.on_loop([&] {
        core.session.confirm(core.session.sent[0].mid);
        return 0;
    });
    ASSERT_TRUE(raw.reply(&msg));
    ASSERT_TRUE(raw.request(be32(0x80100001), kStatus));
    ASSERT_TRUE(raw.reply(&msg));
    ASSERT_TRUE(raw.request(be32(0x80100002), {0, wire::kTypeStats}));
    ASSERT_TRUE(raw.reply(&msg));
    std::string json(msg.begin() + 4, msg.end() - 2);
    EXPECT_NE(json.find("\"received\":1,\"confirmed\":1"), std::string::npos)
        << json;
    EXPECT_NE(Bytes(msg.begin() + 4, msg.end()), first);
    Stats counted = core.on_loop([&] { return core.stats; });
    EXPECT_NE(json.find("\"replies_sent\":" +
                        std::to_string(counted.replies_sent - 1)),
              std::string::npos)
        << json;
}

// Each way a publication can end, on a connection of its own, counted
// once under its reason; received less those answered is what is still
// waiting. Every counter not named must stay 0.
TEST(VantordCore, EachPublicationIsCountedOnceUnderItsOutcome)
{
    using Counter = uint64_t PublicationCounts::*;
    struct Case {
        const char *name;
        // Sends and reads the replies; returns how many it read.
        std::function<size_t(Core &, Raw &)> run;
        std::vector<std::pair<Counter, uint64_t>> counted;
        uint64_t received;
    };
    const Bytes id = be32(0x80000001);
    auto wait_sent = [](Core &core, size_t n) {
        return core.eventually([&] { return core.published() == n; });
    };
    auto confirm_all = [](Core &core, int reason) {
        core.on_loop([&] {
            for (const auto &s : core.session.sent)
                core.session.confirm(s.mid, reason);
            return 0;
        });
    };
    auto replies = [](Raw &raw, size_t n) {
        Bytes msg;
        size_t got = 0;
        while (got < n && raw.reply(&msg))
            got++;
        return got;
    };
    const Case cases[] = {
        {"confirmed at qos 1",
         [&](Core &core, Raw &raw) {
             raw.request(id, publish_body("a", 1));
             EXPECT_TRUE(wait_sent(core, 1));
             confirm_all(core, 0);
             return replies(raw, 1);
         },
         {{&PublicationCounts::confirmed, 1}},
         1},
        {"written at qos 0",
         [&](Core &, Raw &raw) {
             raw.request(id, publish_body("a", 0));
             return replies(raw, 1);
         },
         {{&PublicationCounts::confirmed, 1}},
         1},
        {"refused by the broker",
         [&](Core &core, Raw &raw) {
             raw.request(id, publish_body("a", 1));
             EXPECT_TRUE(wait_sent(core, 1));
             confirm_all(core, 0x87);
             return replies(raw, 1);
         },
         {{&PublicationCounts::refused_by_broker, 1}},
         1},
        {"not connected",
         [&](Core &core, Raw &raw) {
             core.on_loop([&] {
                 core.session.down();
                 return 0;
             });
             raw.request(id, publish_body("a", 1));
             return replies(raw, 1);
         },
         {{&PublicationCounts::not_connected, 1}},
         1},
        {"invalid",
         [&](Core &, Raw &raw) {
             raw.request(id, publish_body("a/#", 1));
             raw.request(be32(0x80000002), publish_body("a", 7));
             return replies(raw, 2);
         },
         {{&PublicationCounts::invalid, 2}},
         2},
        {"overloaded",
         [&](Core &core, Raw &raw) {
             core.on_loop([&] {
                 core.session.fail_rc = MOSQ_ERR_NOMEM;
                 return 0;
             });
             raw.request(id, publish_body("a", 1));
             return replies(raw, 1);
         },
         {{&PublicationCounts::overloaded, 1}},
         1},
        {"lost with the session",
         [&](Core &core, Raw &raw) {
             raw.request(id, publish_body("a", 1));
             EXPECT_TRUE(wait_sent(core, 1));
             core.on_loop([&] {
                 core.session.down();
                 return 0;
             });
             return replies(raw, 1);
         },
         {{&PublicationCounts::lost, 1}},
         1},
        // The copy sent while the first is in progress gets no reply of
        // its own; the one after the answer gets the same answer again.
        {"resent",
         [&](Core &core, Raw &raw) {
             raw.request(id, publish_body("a", 1));
             raw.request(id, publish_body("a", 1));
             EXPECT_TRUE(wait_sent(core, 1));
             confirm_all(core, 0);
             size_t n = replies(raw, 1);
             raw.request(id, publish_body("a", 1));
             return n + replies(raw, 1);
         },
         {{&PublicationCounts::confirmed, 1}},
         1},
        // With a window of one, the second waits behind the first; at the
        // deadline the first is unconfirmed and the second withdrawn. The
        // broker's late confirmation of the first counts for nothing.
        {"unconfirmed, and withdrawn behind it",
         [&](Core &core, Raw &raw) {
             core.on_loop([&] {
                 core.session.go_up(1);
                 return 0;
             });
             raw.request(id, publish_body("a", 1));
             raw.request(be32(0x80000002), publish_body("b", 1));
             size_t n = replies(raw, 2);
             EXPECT_EQ(core.published(), 1u);
             confirm_all(core, 0);
             return n;
         },
         {{&PublicationCounts::unconfirmed, 1},
          {&PublicationCounts::withdrawn, 1}},
         2},
    };
    const std::pair<const char *, Counter> all[] = {
        {"confirmed", &PublicationCounts::confirmed},
        {"not_connected", &PublicationCounts::not_connected},
        {"invalid", &PublicationCounts::invalid},
        {"overloaded", &PublicationCounts::overloaded},
        {"withdrawn", &PublicationCounts::withdrawn},
        {"unconfirmed", &PublicationCounts::unconfirmed},
        {"lost", &PublicationCounts::lost},
        {"refused_by_broker", &PublicationCounts::refused_by_broker},
        {"not_allowed", &PublicationCounts::not_allowed},
        {"stored", &PublicationCounts::stored},
        {"store_full", &PublicationCounts::store_full},
        {"not_stored", &PublicationCounts::not_stored},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        ASSERT_TRUE(core.ok);
        Raw raw(core.path);
        ASSERT_TRUE(raw.handshake());
        size_t read = c.run(core, raw);
        // What is counted is final once the outbox holds nothing more.
        Stats got = core.on_loop([&] { return core.stats; });
        EXPECT_EQ(got.publications.received, c.received);
        for (const auto &[name, counter] : all) {
            uint64_t want = 0;
            for (const auto &[which, n] : c.counted)
                want = which == counter ? n : want;
            EXPECT_EQ(got.publications.*counter, want) << name;
        }
        EXPECT_EQ(got.replies_sent, read);
    }
}

// A peer behind with its replies is closed only when it takes none of them
// for the whole stall bound: one that reads a byte at a time, far slower
// than they come, is served to the end; one that reads nothing is closed
// at the bound.
TEST(VantordCore, ASlowReaderIsServedAndANeverReaderClosedAtTheBound)
{
    struct Case {
        const char *name;
        bool reads;
    };
    for (const Case &c :
         {Case{"one byte every 20 ms", true}, Case{"nothing", false}}) {
        Core core;
        ASSERT_TRUE(core.ok);
        Raw peer(core.path);
        ASSERT_TRUE(peer.handshake());
        // Stats replies, far more than the socket holds.
        const Bytes stats{0, wire::kTypeStats};
        constexpr uint32_t kCount = 200;
        for (uint32_t i = 1; i <= kCount; i++)
            ASSERT_TRUE(peer.request(be32(0x80000000u | i), stats));
        auto start = std::chrono::steady_clock::now();
        Bytes taken;
        // Five stall bounds (300 ms) of it.
        while (std::chrono::steady_clock::now() - start < milliseconds(1500)) {
            std::this_thread::sleep_for(milliseconds(20));
            uint8_t byte;
            if (c.reads) {
                ASSERT_EQ(::recv(peer.fd(), &byte, 1, 0), 1) << c.name;
                taken.push_back(byte);
            }
        }
        if (!c.reads) {
            EXPECT_TRUE(peer.closed(milliseconds(100))) << c.name;
            EXPECT_EQ(core.on_loop([&] { return core.stats.clients; })
                          .refused_timeouts,
                      1u);
            continue;
        }
        // The rest, at full speed: the handshake, then every reply in
        // order.
        size_t at = 8;
        auto need = [&](size_t n) {
            Bytes more;
            return taken.size() >= at + n ||
                   (peer.read(at + n - taken.size(), &more) &&
                    (taken.insert(taken.end(), more.begin(), more.end()),
                     true));
        };
        ASSERT_TRUE(need(0)) << c.name;
        for (uint32_t i = 1; i <= kCount; i++) {
            ASSERT_TRUE(need(9)) << c.name << ": reply " << i;
            uint64_t len = 0;
            for (size_t k = 1; k <= 8; k++)
                len = (len << 8) | taken[at + k];
            at += 9;
            ASSERT_TRUE(need(static_cast<size_t>(len))) << c.name << ": " << i;
            ASSERT_EQ(Bytes(taken.begin() + static_cast<long>(at),
                            taken.begin() + static_cast<long>(at) + 4),
                      be32(0x80000000u | i));
            at += static_cast<size_t>(len);
        }
        EXPECT_EQ(core.connections(), 1u) << c.name;
    }
}

// Half-sent messages are bounded for one user and in all: past a bound,
// the connections whose messages began first are closed until it is met.
TEST(VantordCore, HalfSentMessagesAreBoundedPerUserAndInAll)
{
    struct Case {
        const char *name;
        void (*tweak)(Config &);
    };
    const Case cases[] = {
        {"per user",
         [](Config &c) { c.max_partial_bytes_per_uid = 64 * 1024; }},
        {"in all", [](Config &c) { c.max_partial_bytes = 64 * 1024; }},
    };
    for (const Case &c : cases) {
        Core core(c.tweak);
        ASSERT_TRUE(core.ok);
        core.on_loop([&] {
            ConnectionLimits limits = core.server.limits();
            limits.message_timeout = milliseconds(30000);
            core.server.set_limits(limits);
            return 0;
        });
        // Four of 30 KB each of a message of 1 MB: the first two go.
        std::vector<std::unique_ptr<Raw>> peers;
        for (int i = 0; i < 4; i++) {
            peers.push_back(std::make_unique<Raw>(core.path));
            Raw &p = *peers.back();
            ASSERT_TRUE(p.handshake());
            ASSERT_TRUE(p.send({0x01, 0, 0, 0, 0, 0, 0x10, 0, 0}));
            ASSERT_TRUE(p.send(Bytes(30 * 1024, 'x')));
            ASSERT_TRUE(core.eventually([&] {
                return core.on_loop([&] {
                    return core.server.connections();
                }) == static_cast<size_t>(i < 2 ? i + 1 : 2);
            })) << c.name
                << " " << i;
        }
        EXPECT_TRUE(peers[0]->closed(milliseconds(1000))) << c.name;
        EXPECT_TRUE(peers[1]->closed(milliseconds(1000))) << c.name;
        EXPECT_FALSE(peers[2]->closed(milliseconds(100))) << c.name;
        EXPECT_FALSE(peers[3]->closed(milliseconds(100))) << c.name;
        EXPECT_EQ(
            core.on_loop([&] { return core.stats.clients; }).refused_limits, 2u)
            << c.name;
    }
}

} // namespace
