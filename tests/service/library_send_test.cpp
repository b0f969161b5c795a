// The library's message object sent through a real vantord to a real
// mosquitto: the properties set with the setters reach an MQTT 5
// subscriber as they were set, or are dropped and flagged over MQTT 3.1.1;
// a stored one is acknowledged as stored and its expiry counts down; and
// each refusal says whether anything was published, the same for
// Vantor_send and Vantor_send_async. The new calls log nothing: every
// case checks that GLib heard nothing from the library.
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <glib.h>

#include "fixture.h"
#include "log_capture.h"
#include "vantor.h"

namespace vt
{
namespace
{

// An outcome with its text copied, to be compared after the call.
struct Told {
    int result = -1;
    unsigned flags = 0;
    int service_code = -1;
    std::string text;

    static Told of(const VantorOutcome &o)
    {
        return {o.result, o.flags, o.service_code,
                o.text != nullptr ? o.text : "(NULL)"};
    }
    bool operator==(const Told &o) const
    {
        return result == o.result && flags == o.flags &&
               service_code == o.service_code && text == o.text;
    }
};

std::ostream &operator<<(std::ostream &os, const Told &t)
{
    return os << "{result " << t.result << ", flags " << t.flags << ", code "
              << t.service_code << ", \"" << t.text << "\"}";
}

const Told kConfirmed{VANTOR_OK, 0, 0, ""};

struct MessageFree {
    void operator()(VantorMessage *m) const
    {
        Vantor_message_free(m);
    }
};
using Message5 = std::unique_ptr<VantorMessage, MessageFree>;

// A message of topic and payload at qos with the properties of p, each set
// through its setter (empty texts and data left unset).
Message5 message(const std::string &topic, const std::string &payload, int qos,
                 const Props &p = Props())
{
    Message5 m(
        Vantor_message_new(topic.c_str(), payload.data(), payload.size()));
    if (!m) {
        ADD_FAILURE() << "Vantor_message_new gave NULL";
        return m;
    }
    char *error = nullptr;
    auto check = [&](int rc, const char *what) {
        EXPECT_EQ(rc, VANTOR_OK) << what << ": " << (error ? error : "");
        g_clear_pointer(&error, g_free);
    };
    check(Vantor_message_set_qos(m.get(), qos, &error), "qos");
    if (p.expiry_s != 0)
        check(Vantor_message_set_expiry(m.get(), p.expiry_s, &error), "expiry");
    if (p.payload_utf8)
        check(Vantor_message_set_payload_utf8(m.get(), true, &error), "utf8");
    if (!p.content_type.empty())
        check(Vantor_message_set_content_type(m.get(), p.content_type.c_str(),
                                              &error),
              "content type");
    if (!p.response_topic.empty())
        check(Vantor_message_set_response_topic(
                  m.get(), p.response_topic.c_str(), &error),
              "response topic");
    if (!p.correlation_data.empty())
        check(Vantor_message_set_correlation_data(
                  m.get(), p.correlation_data.data(), p.correlation_data.size(),
                  &error),
              "correlation data");
    for (const auto &u : p.user)
        check(Vantor_message_add_user_property(m.get(), u.first.c_str(),
                                               u.second.c_str(), &error),
              "user property");
    return m;
}

// Every property there is: user properties out of alphabetical order, one
// name twice, an empty name and an empty value, so that their order and
// their edges show; correlation data with NUL bytes in it.
Props all_props()
{
    Props p;
    p.expiry_s = 1800;
    p.payload_utf8 = true;
    p.content_type = "application/json; charset=utf-8";
    p.response_topic = "replies/meter-7";
    p.correlation_data = {0x00, 0xff, 0x10, 0x00};
    p.user = {{"serial", "M-0042"},
              {"at", "2027-01-02T23:00:00Z"},
              {"serial", "second"},
              {"", "empty name"},
              {"ünït", ""}};
    return p;
}

Told send(Vantor *v, const VantorMessage *m)
{
    VantorOutcome out{-1, 0xdeadu, -1, nullptr};
    int rc = Vantor_send(v, m, &out);
    Told told = Told::of(out);
    EXPECT_EQ(rc, told.result);
    return told;
}

// Vantor_send_async's outcome, to wait for. The promise belongs to the
// callback, which frees it: a second call would be a use after free, which
// the sanitizers' build reports.
void on_outcome(const VantorOutcome *outcome, void *user_data)
{
    auto *promise = static_cast<std::promise<Told> *>(user_data);
    promise->set_value(Told::of(*outcome));
    delete promise;
}

Told send_async(Vantor *v, const VantorMessage *m)
{
    auto *promise = new std::promise<Told>;
    std::future<Told> told = promise->get_future();
    char *error = nullptr;
    if (Vantor_send_async(v, m, &on_outcome, promise, &error) != VANTOR_OK) {
        Told refused{-2, 0, 0, error != nullptr ? error : "(NULL)"};
        delete promise;
        g_free(error);
        return refused;
    }
    // Within the bound every outcome keeps.
    if (told.wait_for(kLongWait) != std::future_status::ready)
        return {-3, 0, 0, "no callback within the bound"};
    return told.get();
}

class LibrarySend : public ServiceTest
{
  protected:
    // vantord started with args, and a handle connected to it.
    void connect(std::vector<std::string> args)
    {
        ASSERT_NO_FATAL_FAILURE(start(std::move(args)));
        handle = Vantor_new();
        char *error = nullptr;
        ASSERT_EQ(Vantor_init(handle, &error), VANTOR_OK) << error;
    }

    // The broker back after a stay away, with an MQTT 5 subscriber on it
    // before vantord sends what it stored (vantord held stopped meanwhile).
    std::unique_ptr<Subscriber> broker_back()
    {
        service->child().signal(SIGSTOP);
        broker->start();
        auto sub =
            std::make_unique<Subscriber>(broker->port(), "p/#", "", "", true);
        service->child().signal(SIGCONT);
        return sub;
    }

    void TearDown() override
    {
        Vantor_delete(handle);
        EXPECT_EQ(log.lines(), std::vector<std::string>())
            << "the library logged through GLib";
        ServiceTest::TearDown();
    }

    LogCapture log;
    Vantor *handle = nullptr;
    TempDir files;
};

// The same cases over both MQTT versions that vantord speaks: over 5 the
// subscriber (an MQTT 5 client either way) gets every property as set,
// over 3.1.1 none, and every outcome of a message with properties says so.
class LibrarySendVersions : public LibrarySend,
                            public ::testing::WithParamInterface<const char *>
{
  protected:
    bool mqtt5() const
    {
        return std::string(GetParam()) == "5";
    }
    std::vector<std::string> args() const
    {
        return {std::string("--mqtt-version=") + GetParam()};
    }
    unsigned dropped() const
    {
        return mqtt5() ? 0u : unsigned{VANTOR_PROPERTIES_DROPPED};
    }
    // What the subscriber should see of sent: all of it over MQTT 5, with
    // an expiry counted down by at least least and at most most seconds,
    // and a second or two more by the broker.
    void expect_arrived(const Message &got, const Props &sent,
                        uint32_t least = 0, uint32_t most = 0)
    {
        SCOPED_TRACE(got.topic);
        if (!mqtt5()) {
            EXPECT_TRUE(got.props == Props());
            EXPECT_EQ(got.props.user.size(), 0u);
            return;
        }
        Props p = got.props;
        EXPECT_LE(p.expiry_s, sent.expiry_s - least);
        EXPECT_GE(p.expiry_s + most + 2, sent.expiry_s)
            << "counted down by more than " << most << " s";
        p.expiry_s = sent.expiry_s;
        EXPECT_TRUE(p == sent);
        EXPECT_EQ(p.user, sent.user);
        EXPECT_EQ(p.content_type, sent.content_type);
        EXPECT_EQ(p.correlation_data, sent.correlation_data);
    }
};

INSTANTIATE_TEST_SUITE_P(Mqtt, LibrarySendVersions,
                         ::testing::Values("5", "3.1.1"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "5" ? "V5" : "V311";
                         });

// A connected send at each qos, synchronous and once asynchronous (that
// one retained), then one without properties, which is told and arrives
// plain either way.
TEST_P(LibrarySendVersions, PropertiesArriveAsSetOrAreDroppedAndFlagged)
{
    ASSERT_NO_FATAL_FAILURE(connect(args()));
    Subscriber sub(broker->port(), "p/#", "", "", true);
    const Props sent = all_props();
    const Told with_props{VANTOR_OK, dropped(), 0, ""};
    for (int qos = 0; qos <= 2; qos++) {
        Message5 m = message("p/sync/" + std::to_string(qos), "{}", qos, sent);
        EXPECT_EQ(send(handle, m.get()), with_props) << "qos " << qos;
    }
    Message5 async = message("p/async", "{}", 1, sent);
    ASSERT_EQ(Vantor_message_set_retain(async.get(), true, nullptr), VANTOR_OK);
    EXPECT_EQ(send_async(handle, async.get()), with_props);
    Message5 plain = message("p/plain", "{}", 2);
    EXPECT_EQ(send(handle, plain.get()), kConfirmed);

    // In any order: a qos 2 one reaches the subscriber only after its
    // handshake, which a later qos 1 one may overtake.
    std::vector<Message> got = sub.until("p/plain");
    ASSERT_EQ(got.size(), 5u) << service->log();
    std::map<std::string, int> qos_of{
        {"p/sync/0", 0}, {"p/sync/1", 1}, {"p/sync/2", 2}, {"p/async", 1}};
    for (size_t i = 0; i < 4; i++) {
        ASSERT_EQ(qos_of.count(got[i].topic), 1u) << got[i].topic;
        EXPECT_EQ(got[i].qos, qos_of[got[i].topic]) << got[i].topic;
        qos_of.erase(got[i].topic);
        EXPECT_EQ(got[i].payload, (Bytes{'{', '}'}));
        expect_arrived(got[i], sent);
    }
    EXPECT_TRUE(got[4].props == Props());

    // The retained one, as the broker kept it for a later subscriber.
    Subscriber later(broker->port(), "p/async", "", "", true);
    std::vector<Message> kept = later.wait_for(1);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].retain);
    expect_arrived(kept[0], sent);
}

// With a store and the broker away, sends are acknowledged as stored (with
// the properties flagged as dropped over MQTT 3.1.1); after a stay of a
// few seconds they arrive with their expiry counted down by it and the
// rest as set.
TEST_P(LibrarySendVersions, StoredSendsAreAckedAsStoredAndTheirExpiryCounts)
{
    std::vector<std::string> a = args();
    a.push_back("--store-file=" + files.file("outbox.db"));
    ASSERT_NO_FATAL_FAILURE(connect(a));
    broker->stop();
    ASSERT_TRUE(wait_connected(false)) << service->log();

    const Props sent = all_props();
    const Told stored{VANTOR_OK, VANTOR_ACK_STORED | dropped(), 0, ""};
    Message5 sync = message("p/stored/sync", "{}", 1, sent);
    EXPECT_EQ(send(handle, sync.get()), stored);
    Message5 async = message("p/stored/async", "{}", 1, sent);
    EXPECT_EQ(send_async(handle, async.get()), stored);
    Message5 plain = message("p/stored/plain", "{}", 1);
    EXPECT_EQ(send(handle, plain.get()),
              (Told{VANTOR_OK, VANTOR_ACK_STORED, 0, ""}));
    auto stored_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));

    std::unique_ptr<Subscriber> sub = broker_back();
    std::vector<Message> got = sub->wait_for(3);
    auto stay =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now() - stored_at)
                                  .count());
    ASSERT_EQ(got.size(), 3u) << service->log();
    EXPECT_EQ(got[0].topic, "p/stored/sync");
    EXPECT_EQ(got[1].topic, "p/stored/async");
    // Counted down by at least the 3 s before the broker came back, at
    // most by the whole stay.
    for (size_t i = 0; i < 2; i++)
        expect_arrived(got[i], sent, 3, stay);
    EXPECT_EQ(got[2].topic, "p/stored/plain");
    EXPECT_EQ(got[2].props.user.size(), 0u);
}

// max-payload bounds the payload alone: a payload at the limit goes
// through beside a topic and every property at their largest (each text
// and data 65535 bytes, 32 user properties), which make the request some
// 4 MB; one byte more of payload is refused, and said to be.
TEST_F(LibrarySend, MaxPayloadLeavesRoomForTheLargestProperties)
{
    ASSERT_NO_FATAL_FAILURE(
        connect({"--mqtt-version=5", "--max-payload=1000"}));
    const std::string topic = "p/" + std::string(65533, 't');
    Subscriber sub(broker->port(), "p/#", "", "", true);
    Props largest;
    largest.content_type = std::string(65535, 'c');
    largest.response_topic = std::string(65535, 'r');
    largest.correlation_data = Bytes(65535, 0xd0);
    for (int i = 0; i < 32; i++) {
        std::string n = std::to_string(i);
        largest.user.emplace_back(n + std::string(65535 - n.size(), 'n'),
                                  n + std::string(65535 - n.size(), 'v'));
    }
    Message5 at_limit = message(topic, std::string(1000, 'x'), 1, largest);
    EXPECT_EQ(send(handle, at_limit.get()), kConfirmed);
    Message5 over = message(topic, std::string(1001, 'x'), 1, largest);
    Told refused = send(handle, over.get());
    EXPECT_EQ(refused.result, VANTOR_SERVICE_ERROR_2) << refused;
    EXPECT_EQ(refused.flags, unsigned{VANTOR_NOT_PUBLISHED}) << refused;
    EXPECT_NE(refused.text.find("payload too large"), std::string::npos)
        << refused;

    std::vector<Message> got = sub.wait_for(1);
    ASSERT_EQ(got.size(), 1u) << service->log();
    EXPECT_EQ(got[0].topic, topic);
    EXPECT_EQ(got[0].payload.size(), 1000u);
    EXPECT_TRUE(got[0].props == largest);
}

// Each refusal, synchronous and asynchronous alike: whether it carries
// VANTOR_NOT_PUBLISHED (a retry cannot duplicate) follows what the service
// says, and errors of the same code (3) go either way: an unconfirmed
// publication may still be delivered, a full outbox published nothing.
TEST_F(LibrarySend, RefusalsSayWhetherNothingWasPublished)
{
    // Two places in the outbox, which the two unconfirmed ones keep (still
    // waiting for the paused broker) once answered.
    ASSERT_NO_FATAL_FAILURE(
        connect({"--mqtt-version=5", "--outbox-max-messages=2"}));
    Message5 m = message("p/x", "{}", 1, all_props());
    Message5 invalid = message("p/+/x", "{}", 1);

    struct Case {
        const char *name;
        std::function<void()> arrange; // brings vantord into the state
        const VantorMessage *msg;
        int result;
        unsigned flags;
        int service_code;
        const char *words; // in the service's text
    };
    const Case cases[] = {
        {"an invalid topic", [] {}, invalid.get(), VANTOR_SERVICE_ERROR_2,
         VANTOR_NOT_PUBLISHED, 2, "invalid topic"},
        {"unconfirmed", [&] { broker->pause(); }, m.get(),
         VANTOR_SERVICE_ERROR_3, 0, 3, "may still be delivered"},
        {"the outbox full", [] {}, m.get(), VANTOR_SERVICE_ERROR_3,
         VANTOR_NOT_PUBLISHED, 3, "outbox is full"},
        {"not connected, no store",
         [&] {
             broker->resume();
             broker->stop();
             ASSERT_TRUE(wait_connected(false)) << service->log();
         },
         m.get(), VANTOR_SERVICE_ERROR_1, VANTOR_NOT_PUBLISHED, 1,
         "not connected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        if (HasFatalFailure())
            return;
        Told sync = send(handle, c.msg);
        EXPECT_EQ(sync.result, c.result) << sync;
        EXPECT_EQ(sync.flags, c.flags) << sync;
        EXPECT_EQ(sync.service_code, c.service_code) << sync;
        EXPECT_NE(sync.text.find(c.words), std::string::npos) << sync;
        EXPECT_EQ(send_async(handle, c.msg), sync);
    }
}

} // namespace
} // namespace vt
