// What the broker session relies on in libmosquitto beyond its documentation
// (the list is in the design notes of service/broker_session.cpp), checked
// on a raw client against a real mosquitto: a libmosquitto that behaves
// otherwise fails here, with its version in the message, rather than as an
// odd failure of the session's own tests.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "harness.h"

namespace vt
{
namespace
{

std::string versions()
{
    int major = 0;
    int minor = 0;
    int revision = 0;
    mosquitto_lib_version(&major, &minor, &revision);
    return "the broker session was checked against libmosquitto 2.0.11; "
           "this is libmosquitto " +
           std::to_string(major) + "." + std::to_string(minor) + "." +
           std::to_string(revision) + " (headers " +
           std::to_string(LIBMOSQUITTO_VERSION_NUMBER) +
           "): see the design notes of service/broker_session.cpp";
}

// A client set up as the session sets up its own, driven by hand: every
// call into libmosquitto goes through call(), so that a callback can tell
// whether it runs inside one, and on this thread.
class RawClient
{
  public:
    explicit RawClient(int port, bool mqtt5 = false)
    {
        mosq_ = mosquitto_new(nullptr, true, this);
        if (mosq_ == nullptr)
            throw std::runtime_error("mosquitto_new");
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                             mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
        mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, 65535);
        mosquitto_connect_v5_callback_set(mosq_, on_connect);
        mosquitto_disconnect_v5_callback_set(mosq_, on_disconnect);
        mosquitto_publish_v5_callback_set(mosq_, on_publish);
        if (call([&] {
                return mosquitto_connect_async(mosq_, "127.0.0.1", port, 60);
            }) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("mosquitto_connect_async");
    }
    ~RawClient()
    {
        mosquitto_destroy(mosq_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    template <typename F> int call(F f)
    {
        depth_++;
        int rc = f();
        depth_--;
        return rc;
    }

    // qos 0 with mid 0 taken: a publication refused before it took an id
    // leaves *mid alone.
    int publish(const std::string &topic, int qos, int *mid)
    {
        in_publish_ = true;
        int rc = call([&] {
            return mosquitto_publish(mosq_, mid, topic.c_str(), 0, nullptr, qos,
                                     false);
        });
        in_publish_ = false;
        return rc;
    }

    // Waits up to ms for the socket and reads or writes what it is ready
    // for, as the session does.
    void turn(int ms)
    {
        int fd = mosquitto_socket(mosq_);
        if (fd < 0)
            return;
        pollfd p = {fd,
                    static_cast<short>(
                        POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)),
                    0};
        if (poll(&p, 1, ms) <= 0)
            return;
        if (p.revents & (POLLIN | POLLERR | POLLHUP))
            call([&] { return mosquitto_loop_read(mosq_, 1); });
        if ((p.revents & POLLOUT) && mosquitto_socket(mosq_) >= 0)
            call([&] { return mosquitto_loop_write(mosq_, 1); });
    }
    bool turn_until(const std::function<bool()> &cond)
    {
        auto until = std::chrono::steady_clock::now() + kLongWait;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            turn(50);
        }
        return true;
    }

    struct mosquitto *mosq() const
    {
        return mosq_;
    }

    bool connected = false;
    int disconnects = 0;
    // Every on_publish: the mid, and whether it came inside publish().
    std::vector<std::pair<int, bool>> published;
    int outside = 0; // callbacks that came outside call(), or elsewhere

  private:
    void callback()
    {
        outside += depth_ == 0 || std::this_thread::get_id() != thread_;
    }
    static void on_connect(struct mosquitto *, void *self, int rc, int,
                           const mosquitto_property *)
    {
        auto *c = static_cast<RawClient *>(self);
        c->callback();
        c->connected = rc == 0;
    }
    static void on_disconnect(struct mosquitto *, void *self, int,
                              const mosquitto_property *)
    {
        auto *c = static_cast<RawClient *>(self);
        c->callback();
        c->disconnects++;
    }
    static void on_publish(struct mosquitto *, void *self, int mid, int,
                           const mosquitto_property *)
    {
        auto *c = static_cast<RawClient *>(self);
        c->callback();
        c->published.emplace_back(mid, c->in_publish_);
    }

    struct mosquitto *mosq_ = nullptr;
    std::thread::id thread_ = std::this_thread::get_id();
    int depth_ = 0;
    bool in_publish_ = false;
};

class LibmosquittoContract : public ::testing::Test
{
  protected:
    LibmosquittoContract()
    {
        mosquitto_lib_init();
    }
    ~LibmosquittoContract() override
    {
        mosquitto_lib_cleanup();
    }

    ::testing::ScopedTrace trace_{__FILE__, __LINE__, versions()};
};

class LibmosquittoIds : public LibmosquittoContract,
                        public ::testing::WithParamInterface<bool>
{
};

// next_mid() predicts ids from this, and session_published for a qos 0
// publication is told once publish returns.
TEST_P(LibmosquittoIds, AFreshClientCountsFromOneAndReportsQos0InsidePublish)
{
    Mosquitto broker;
    RawClient c(broker.port(), GetParam());
    ASSERT_TRUE(c.turn_until([&] { return c.connected; }));

    for (int qos = 0; qos <= 2; qos++) {
        int mid = 0;
        ASSERT_EQ(c.publish("t", qos, &mid), MOSQ_ERR_SUCCESS);
        EXPECT_EQ(mid, qos + 1) << "an id for every qos, from 1";
        EXPECT_FALSE(mosquitto_want_write(c.mosq()))
            << "qos " << qos << " written inside publish";
    }
    ASSERT_FALSE(c.published.empty());
    EXPECT_EQ(c.published[0], std::make_pair(1, true))
        << "qos 0 reported inside publish";
    EXPECT_EQ(c.published.size(), 1u) << "qos 1 and 2 wait for the broker";

    // Refused before an id is taken: *mid untouched, the count unmoved.
    for (int qos : {0, 3}) {
        int mid = 0;
        EXPECT_EQ(c.publish(qos == 0 ? "t/#" : "t", qos, &mid), MOSQ_ERR_INVAL);
        EXPECT_EQ(mid, 0);
    }
    int mid = 0;
    ASSERT_EQ(c.publish("t", 0, &mid), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mid, 4);

    ASSERT_TRUE(c.turn_until([&] { return c.published.size() == 4; }));
    for (const auto &p : c.published)
        EXPECT_EQ(p.second, p.first == 1 || p.first == 4) << "mid " << p.first;

    // 65535, then 1 again, never 0.
    while (mid < 65535) {
        ASSERT_EQ(c.publish("w", 0, &mid), MOSQ_ERR_SUCCESS);
        while (mosquitto_want_write(c.mosq()) &&
               mosquitto_socket(c.mosq()) >= 0)
            c.turn(1000);
    }
    ASSERT_EQ(c.publish("w", 1, &mid), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mid, 1);
    ASSERT_TRUE(c.turn_until(
        [&] { return c.published.back() == std::make_pair(1, false); }));
    EXPECT_EQ(c.outside, 0) << "a callback outside the calls made";
}

INSTANTIATE_TEST_SUITE_P(Protocols, LibmosquittoIds,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "v5" : "v311";
                         });

// The outbox keeps the window, so libmosquitto must hold back nothing; and
// the acknowledgements waiting in the socket are all read in one call (so
// that a reset behind them closes the socket in the call that reported
// them).
TEST_F(LibmosquittoContract, PublishesGoOutAtOnceAndOneReadTakesEveryAck)
{
    Mosquitto broker;
    Subscriber sub(broker.port(), "c/#");
    RawClient c(broker.port());
    ASSERT_TRUE(c.turn_until([&] { return c.connected; }));

    // Past libmosquitto's own default of 20 in flight, and no call that
    // would write for it afterwards.
    constexpr int kCount = 60;
    for (int i = 0; i < kCount; i++) {
        int mid = 0;
        ASSERT_EQ(c.publish("c/" + std::to_string(i), 1, &mid),
                  MOSQ_ERR_SUCCESS);
        ASSERT_FALSE(mosquitto_want_write(c.mosq())) << i;
    }
    EXPECT_EQ(sub.wait_for(kCount).size(), size_t(kCount))
        << "held back in the client";

    // A PUBACK is 4 bytes over MQTT 3.1.1.
    int fd = mosquitto_socket(c.mosq());
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        return ioctl(fd, FIONREAD, &n) == 0 && n >= 4 * kCount;
    }));
    c.call([&] { return mosquitto_loop_read(c.mosq(), 1); });
    EXPECT_EQ(c.published.size(), size_t(kCount)) << "in one loop_read";
    EXPECT_EQ(c.outside, 0) << "a callback outside the calls made";
}

// The session watches a duplicate of the socket because libmosquitto
// closes its own inside the call that meets the end of the connection.
TEST_F(LibmosquittoContract, TheReadThatMeetsTheEndClosesTheSocketInside)
{
    Mosquitto broker;
    RawClient c(broker.port());
    ASSERT_TRUE(c.turn_until([&] { return c.connected; }));
    int fd = mosquitto_socket(c.mosq());
    int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(dup, 0);
    struct stat socket_stat = {};
    ASSERT_EQ(fstat(dup, &socket_stat), 0);

    broker.stop();
    pollfd p = {dup, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int rc = c.call([&] { return mosquitto_loop_read(c.mosq(), 1); });
    EXPECT_NE(rc, MOSQ_ERR_SUCCESS);
    EXPECT_EQ(c.disconnects, 1) << "on_disconnect inside loop_read";
    EXPECT_LT(mosquitto_socket(c.mosq()), 0);
    // The number is free again (or already someone else's).
    struct stat now = {};
    EXPECT_TRUE(fstat(fd, &now) != 0 || now.st_ino != socket_stat.st_ino)
        << "the socket is still open";
    EXPECT_EQ(c.outside, 0) << "a callback outside the calls made";
    close(dup);
}

} // namespace
} // namespace vt
