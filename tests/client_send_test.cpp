// Vantor_send and Vantor_send_async against a fake service on real nng
// sockets: the outcome of every kind of answer, with its flags and words,
// beside what Vantor_publish_ex makes of the very same reply; the request
// they send, byte for byte and field by field; callbacks that belong to
// their handle; the message's setters; and Vantor_diagnose's words for
// each state of the endpoint.
#include <gtest/gtest.h>

#include <glib.h>
#include <grp.h>
#include <nng/nng.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/req_pipes.h"
#include "vantor.h"
#include "vantor_messages_generated.h"

namespace
{

constexpr const char *kSocketPath = "/run/vantord/.reqsock";

// An outcome with its text copied, to be compared after the call.
struct Told {
    int result = -1;
    unsigned flags = 0xdeadu;
    int service_code = -1;
    std::string text;

    static Told of(const VantorOutcome &o)
    {
        return {o.result, o.flags, o.service_code,
                o.text != nullptr ? o.text : "(NULL)"};
    }
};

std::ostream &operator<<(std::ostream &os, const Told &t)
{
    return os << "{" << t.result << ", flags " << t.flags << ", code "
              << t.service_code << ", \"" << t.text << "\"}";
}

// Collects Vantor_send_async's callbacks by id, counting how often each
// came, and lets a test wait for a number of them.
class Calls
{
  public:
    struct Tag {
        Calls *calls;
        int id;
    };

    static void callback(const VantorOutcome *outcome, void *user_data)
    {
        auto *tag = static_cast<Tag *>(user_data);
        Calls *self = tag->calls;
        std::lock_guard<std::mutex> lock(self->mu_);
        self->told_[tag->id].push_back(Told::of(*outcome));
        self->total_++;
        self->cv_.notify_all();
    }

    bool wait_for(size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return total_ >= n; });
    }

    std::map<int, std::vector<Told>> told()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return told_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<int, std::vector<Told>> told_;
    size_t total_ = 0;
};

// A message the tests send: topic a/b, payload x, qos 1.
VantorMessage *plain_message(const char *topic = "a/b")
{
    VantorMessage *m = Vantor_message_new(topic, "x", 1);
    EXPECT_NE(nullptr, m);
    EXPECT_EQ(VANTOR_OK, Vantor_message_set_qos(m, 1, nullptr));
    return m;
}

const vantor::wire::PubMsg *pubmsg_of(const Bytes &request)
{
    return flatbuffers::GetRoot<vantor::wire::PubMsg>(request.data());
}

std::string topic_of(const Bytes &request)
{
    return pubmsg_of(request)->topic()->str();
}

class Send : public testing::Test
{
  protected:
    void SetUp() override
    {
        handle_ = Vantor_new();
        ASSERT_EQ(VANTOR_OK, Vantor_init(handle_, nullptr));
    }
    void TearDown() override
    {
        Vantor_delete(handle_);
    }

    // Answers the next request with reply; false when none came.
    bool answer(const Bytes &reply)
    {
        auto req = svc_.receive();
        if (req)
            svc_.reply(*req, reply);
        return req.has_value();
    }

    FakeService svc_;
    Vantor *handle_ = nullptr;
};

// Every kind of answer, through Vantor_send and Vantor_send_async, and the
// result and flags Vantor_publish_ex gives for the same bytes. The new
// calls log nothing; the older one logs as it always did.
TEST_F(Send, EachAnswerGivesItsOutcome)
{
    const struct {
        const char *name;
        Bytes reply;
        Told told;
        unsigned ex_flags; // Vantor_publish_ex's, for the same reply
    } cases[] = {
        {"confirmed", puback(true), {VANTOR_OK, 0, 0, ""}, 0},
        {"stored",
         puback(true, true),
         {VANTOR_OK, VANTOR_ACK_STORED, 0, ""},
         VANTOR_ACK_STORED},
        {"confirmed over MQTT 3.1.1",
         puback_dropped(true, false),
         {VANTOR_OK, VANTOR_PROPERTIES_DROPPED, 0, ""},
         0},
        {"stored over MQTT 3.1.1",
         puback_dropped(true, true),
         {VANTOR_OK, VANTOR_ACK_STORED | VANTOR_PROPERTIES_DROPPED, 0, ""},
         VANTOR_ACK_STORED},
        {"refused by the broker",
         puback(false),
         {VANTOR_REJECTED, 0, 0, "the broker refused the publication"},
         0},
        {"not published: not connected",
         error_reply_not_published(1, "not connected to the MQTT broker"),
         {VANTOR_SERVICE_ERROR_1, VANTOR_NOT_PUBLISHED, 1,
          "not connected to the MQTT broker"},
         0},
        {"not published: invalid",
         error_reply_not_published(2, "invalid topic"),
         {VANTOR_SERVICE_ERROR_2, VANTOR_NOT_PUBLISHED, 2, "invalid topic"},
         0},
        {"not published: outbox full",
         error_reply_not_published(3, "outbox full"),
         {VANTOR_SERVICE_ERROR_3, VANTOR_NOT_PUBLISHED, 3, "outbox full"},
         0},
        {"not published: not allowed",
         error_reply_not_published(4, "not allowed: uid 7"),
         {VANTOR_REJECTED, VANTOR_NOT_PUBLISHED, 4, "not allowed: uid 7"},
         0},
        {"may still be delivered",
         error_reply(3, "not confirmed by the broker in time"),
         {VANTOR_SERVICE_ERROR_3, 0, 3, "not confirmed by the broker in time"},
         0},
        // A service that never sets the field says nothing either way.
        {"older service",
         error_reply(1, "not connected"),
         {VANTOR_SERVICE_ERROR_1, 0, 1, "not connected"},
         0},
        {"reply of another type",
         status_reply(true, true),
         {VANTOR_REJECTED, 0, 0, "Bad reply: bad msg type"},
         0},
        {"reply that does not decode",
         frame({1, 2, 3}, 2),
         {VANTOR_FAILED, 0, 0,
          "Deserialization fails: fail to deserialize publish-ack-msg -1"},
         0},
    };
    VantorMessage *msg = plain_message();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;

        std::future<std::pair<int, Told>> sync =
            std::async(std::launch::async, [&] {
                VantorOutcome out;
                int rv = Vantor_send(handle_, msg, &out);
                return std::make_pair(rv, Told::of(out));
            });
        ASSERT_TRUE(answer(c.reply));
        auto [returned, told] = sync.get();
        EXPECT_EQ(c.told.result, returned);
        EXPECT_EQ(c.told.result, told.result) << told;
        EXPECT_EQ(c.told.flags, told.flags) << told;
        EXPECT_EQ(c.told.service_code, told.service_code) << told;
        EXPECT_EQ(c.told.text, told.text);

        Calls calls;
        Calls::Tag tag{&calls, 0};
        ASSERT_EQ(VANTOR_OK, Vantor_send_async(handle_, msg, &Calls::callback,
                                               &tag, nullptr));
        ASSERT_TRUE(answer(c.reply));
        ASSERT_TRUE(calls.wait_for(1));
        auto async_told = calls.told()[0];
        ASSERT_EQ(1u, async_told.size());
        EXPECT_EQ(told.result, async_told[0].result);
        EXPECT_EQ(told.flags, async_told[0].flags);
        EXPECT_EQ(told.service_code, async_told[0].service_code);
        EXPECT_EQ(told.text, async_told[0].text);
        EXPECT_TRUE(log.lines().empty()) << log.lines()[0];

        // The older call reads the same reply as it always did.
        std::future<std::pair<int, unsigned>> ex =
            std::async(std::launch::async, [&] {
                unsigned flags = 0xdeadu;
                int rv = Vantor_publish_ex(handle_, "a/b", "x", 1, 1, false,
                                           &flags, nullptr);
                return std::make_pair(rv, flags);
            });
        ASSERT_TRUE(answer(c.reply));
        auto [ex_result, ex_flags] = ex.get();
        EXPECT_EQ(c.told.result, ex_result);
        EXPECT_EQ(c.ex_flags, ex_flags);
    }
    Vantor_message_free(msg);
}

// What the library itself knows: a request it never sent cannot have been
// published; one that got no answer may have been.
TEST(SendFailures, NotPublishedOnlyWhereNothingReachedTheService)
{
    LogCapture log;
    VantorMessage *msg = plain_message();
    Vantor *never = Vantor_new(); // never connected
    VantorOutcome out;
    EXPECT_EQ(VANTOR_FAILED, Vantor_send(never, msg, &out));
    EXPECT_EQ(unsigned{VANTOR_NOT_PUBLISHED}, out.flags);
    EXPECT_EQ(0,
              std::strncmp("Sending fails: nng_sendmsg failed: ", out.text, 35))
        << out.text;
    char *error = nullptr;
    EXPECT_EQ(VANTOR_FAILED,
              Vantor_send_async(never, msg, &Calls::callback, nullptr, &error));
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(0,
              std::strncmp("Preparation fails: nng_ctx_open failed", error, 38))
        << error;
    g_free(error);

    EXPECT_EQ(VANTOR_FAILED, Vantor_send(nullptr, msg, &out));
    EXPECT_EQ(unsigned{VANTOR_NOT_PUBLISHED}, out.flags);
    EXPECT_STREQ("Bad parameter: self is NULL", out.text);
    EXPECT_EQ(VANTOR_FAILED, Vantor_send(never, nullptr, &out));
    EXPECT_EQ(unsigned{VANTOR_NOT_PUBLISHED}, out.flags);
    EXPECT_STREQ("Bad parameter: message is NULL", out.text);
    EXPECT_EQ(VANTOR_FAILED, Vantor_send(never, nullptr, nullptr));
    Vantor_delete(never);

    // A service that takes the request and never answers: unknown.
    auto svc = std::make_unique<FakeService>();
    Vantor *h = Vantor_new();
    ASSERT_EQ(VANTOR_OK, Vantor_init(h, nullptr));
    Calls calls;
    Calls::Tag tag{&calls, 0};
    ASSERT_EQ(VANTOR_OK,
              Vantor_send_async(h, msg, &Calls::callback, &tag, nullptr));
    EXPECT_EQ(VANTOR_FAILED, Vantor_send(h, msg, &out));
    EXPECT_EQ(0u, out.flags);
    EXPECT_STREQ("Receiving fails: nng_recvmsg failed: 5", out.text);
    ASSERT_TRUE(calls.wait_for(1));
    auto told = calls.told()[0];
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(VANTOR_FAILED, told[0].result);
    EXPECT_EQ(0u, told[0].flags);
    EXPECT_EQ("Receiving fails: Timed out", told[0].text);

    // The service gone, and the handle aware of it: nng holds the request
    // for want of a connection until the send times out, and nothing of it
    // left this process.
    svc.reset();
    auto by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (req_pipes() > 0 && std::chrono::steady_clock::now() < by)
        g_usleep(1000);
    ASSERT_EQ(0, req_pipes());
    Calls gone;
    Calls::Tag gone_tag{&gone, 0};
    ASSERT_EQ(VANTOR_OK,
              Vantor_send_async(h, msg, &Calls::callback, &gone_tag, nullptr));
    EXPECT_EQ(VANTOR_FAILED, Vantor_send(h, msg, &out));
    EXPECT_EQ(unsigned{VANTOR_NOT_PUBLISHED}, out.flags);
    EXPECT_STREQ("Sending fails: nng_sendmsg failed: 5", out.text);
    ASSERT_TRUE(gone.wait_for(1));
    told = gone.told()[0];
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(VANTOR_FAILED, told[0].result);
    EXPECT_EQ(unsigned{VANTOR_NOT_PUBLISHED}, told[0].flags);
    EXPECT_EQ("Sending fails: Timed out", told[0].text);
    Vantor_delete(h);
    Vantor_message_free(msg);
    // Only the older calls (Vantor_init, Vantor_delete) may have logged.
    for (const std::string &line : log.lines())
        EXPECT_EQ(std::string::npos, line.find("nng_")) << line;
}

// A message without properties goes out as the bytes serialize_pubmsg
// makes; one with every property carries each of them, in order.
TEST_F(Send, RequestBytesAndFields)
{
    for (bool retain : {false, true}) {
        VantorMessage *msg = Vantor_message_new("a/b", "payload", 7);
        ASSERT_EQ(VANTOR_OK, Vantor_message_set_qos(msg, 2, nullptr));
        ASSERT_EQ(VANTOR_OK, Vantor_message_set_retain(msg, retain, nullptr));
        ASSERT_EQ(VANTOR_OK,
                  Vantor_send_async(handle_, msg, nullptr, nullptr, nullptr));
        Vantor_message_free(msg);
        auto req = svc_.receive();
        ASSERT_TRUE(req);
        void *buf = nullptr;
        size_t size = 0;
        serialize_pubmsg("a/b", "payload", 7, 2, retain, &buf, &size);
        Bytes want(static_cast<uint8_t *>(buf),
                   static_cast<uint8_t *>(buf) + size);
        free(buf);
        EXPECT_EQ(frame(want, 1), req->bytes());
        svc_.reply(*req, puback(true));
    }

    const std::vector<std::pair<std::string, std::string>> users = {
        {"serial", "A17"},
        {"ts", "2027-01-02T23:00:00Z"},
        {"serial", "B2"},
        {"", ""}};
    const std::string correlation("\0\1\xff", 3);
    VantorMessage *msg = Vantor_message_new("meters/7", "230.5", 5);
    ASSERT_EQ(VANTOR_OK, Vantor_message_set_qos(msg, 1, nullptr));
    ASSERT_EQ(VANTOR_OK, Vantor_message_set_expiry(msg, 60, nullptr));
    ASSERT_EQ(VANTOR_OK,
              Vantor_message_set_content_type(msg, "text/plain", nullptr));
    ASSERT_EQ(VANTOR_OK,
              Vantor_message_set_response_topic(msg, "meters/7/re", nullptr));
    ASSERT_EQ(VANTOR_OK,
              Vantor_message_set_correlation_data(msg, correlation.data(),
                                                  correlation.size(), nullptr));
    for (const auto &[name, value] : users)
        ASSERT_EQ(VANTOR_OK, Vantor_message_add_user_property(
                                 msg, name.c_str(), value.c_str(), nullptr));
    ASSERT_EQ(VANTOR_OK, Vantor_message_set_payload_utf8(msg, true, nullptr));
    ASSERT_EQ(VANTOR_OK,
              Vantor_send_async(handle_, msg, nullptr, nullptr, nullptr));
    auto req = svc_.receive();
    ASSERT_TRUE(req);
    Bytes body(req->bytes().begin(), req->bytes().end() - 2);
    flatbuffers::Verifier verifier(body.data(), body.size());
    ASSERT_TRUE(verifier.VerifyBuffer<vantor::wire::PubMsg>(nullptr));
    const auto *m = pubmsg_of(body);
    EXPECT_EQ("meters/7", m->topic()->str());
    EXPECT_EQ("230.5", std::string(m->payload()->begin(), m->payload()->end()));
    EXPECT_EQ(1, m->qos());
    EXPECT_FALSE(m->retain());
    EXPECT_EQ(60u, m->expiry());
    ASSERT_NE(nullptr, m->content_type());
    EXPECT_EQ("text/plain", m->content_type()->str());
    ASSERT_NE(nullptr, m->response_topic());
    EXPECT_EQ("meters/7/re", m->response_topic()->str());
    ASSERT_NE(nullptr, m->correlation_data());
    EXPECT_EQ(correlation, std::string(m->correlation_data()->begin(),
                                       m->correlation_data()->end()));
    ASSERT_NE(nullptr, m->user_properties());
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto *p : *m->user_properties())
        got.emplace_back(p->name()->str(), p->value()->str());
    EXPECT_EQ(users, got);
    EXPECT_TRUE(m->payload_utf8());
    // A reader of the four old fields reads it as before.
    char *topic = nullptr;
    void *payload = nullptr;
    size_t len = 0;
    int qos = -1;
    bool retain = true;
    ASSERT_EQ(0, deserialize_pubmsg(body.data(), &topic, &payload, &len, &qos,
                                    &retain));
    EXPECT_STREQ("meters/7", topic);
    EXPECT_EQ(5u, len);
    EXPECT_EQ(1, qos);
    EXPECT_FALSE(retain);
    free(topic);
    free(payload);
    svc_.reply(*req, puback(true));

    // Removed again, a property leaves no field behind.
    ASSERT_EQ(VANTOR_OK,
              Vantor_message_set_content_type(msg, nullptr, nullptr));
    ASSERT_EQ(VANTOR_OK,
              Vantor_message_set_response_topic(msg, nullptr, nullptr));
    ASSERT_EQ(VANTOR_OK,
              Vantor_message_set_correlation_data(msg, nullptr, 0, nullptr));
    ASSERT_EQ(VANTOR_OK,
              Vantor_send_async(handle_, msg, nullptr, nullptr, nullptr));
    auto again = svc_.receive();
    ASSERT_TRUE(again);
    m = pubmsg_of(again->bytes());
    EXPECT_EQ(nullptr, m->content_type());
    EXPECT_EQ(nullptr, m->response_topic());
    EXPECT_EQ(nullptr, m->correlation_data());
    svc_.reply(*again, puback(true));
    Vantor_message_free(msg);
}

// Deleting one handle with sends in flight on it and on another: every
// send of the other is answered, and each of the deleted one's is told
// exactly once that its handle went.
TEST(SendCallbacks, BelongToTheirHandle)
{
    constexpr int kOther = 100, kDeleted = 20;
    FakeService svc;
    Vantor *other = Vantor_new();
    Vantor *doomed = Vantor_new();
    ASSERT_EQ(VANTOR_OK, Vantor_init(other, nullptr));
    ASSERT_EQ(VANTOR_OK, Vantor_init(doomed, nullptr));
    VantorMessage *to_other = plain_message("other");
    VantorMessage *to_doomed = plain_message("doomed");
    Calls calls;
    std::vector<Calls::Tag> tags;
    tags.reserve(kOther + kDeleted);
    for (int i = 0; i < kOther + kDeleted; i++)
        tags.push_back({&calls, i});
    for (int i = 0; i < kDeleted; i++)
        ASSERT_EQ(VANTOR_OK,
                  Vantor_send_async(doomed, to_doomed, &Calls::callback,
                                    &tags[size_t(kOther + i)], nullptr));
    for (int i = 0; i < kOther; i++)
        ASSERT_EQ(VANTOR_OK,
                  Vantor_send_async(other, to_other, &Calls::callback,
                                    &tags[size_t(i)], nullptr));
    std::vector<Request> held;
    while (held.size() < size_t(kOther + kDeleted)) {
        auto req = svc.receive();
        ASSERT_TRUE(req) << held.size() << " requests arrived";
        held.push_back(std::move(*req));
    }

    Vantor_delete(doomed);
    EXPECT_FALSE(initialized);
    for (const Request &req : held)
        if (topic_of(Bytes(req.bytes().begin(), req.bytes().end() - 2)) ==
            "other")
            svc.reply(req, puback(true));
    ASSERT_TRUE(calls.wait_for(size_t(kOther + kDeleted)));
    // Late duplicates would show up meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto told = calls.told();
    ASSERT_EQ(size_t(kOther + kDeleted), told.size());
    for (const auto &[id, outcomes] : told) {
        SCOPED_TRACE(id);
        ASSERT_EQ(1u, outcomes.size());
        if (id < kOther) {
            EXPECT_EQ(VANTOR_OK, outcomes[0].result) << outcomes[0];
        } else {
            EXPECT_EQ(VANTOR_FAILED, outcomes[0].result);
            EXPECT_EQ(0u, outcomes[0].flags);
            EXPECT_EQ("Vantor_delete: the handle was deleted before the "
                      "service answered",
                      outcomes[0].text);
        }
    }
    Vantor_delete(other);
    Vantor_message_free(to_other);
    Vantor_message_free(to_doomed);
}

// A callback may delete its own handle; the sends still in flight on it
// are told all the same.
TEST(SendCallbacks, DeletingItsOwnHandleFromACallback)
{
    FakeService svc;
    Vantor *h = Vantor_new();
    ASSERT_EQ(VANTOR_OK, Vantor_init(h, nullptr));
    VantorMessage *msg = plain_message();
    struct Ctx {
        Vantor *handle;
        Calls calls;
        Calls::Tag tag;
    } first{h, {}, {}};
    first.tag = {&first.calls, 0};
    auto delete_it = [](const VantorOutcome *outcome, void *user_data) {
        auto *ctx = static_cast<Ctx *>(user_data);
        Calls::callback(outcome, &ctx->tag);
        Vantor_delete(ctx->handle);
    };
    Calls rest;
    Calls::Tag rest_tag{&rest, 1};
    ASSERT_EQ(VANTOR_OK, Vantor_send_async(h, msg, delete_it, &first, nullptr));
    ASSERT_EQ(VANTOR_OK,
              Vantor_send_async(h, msg, &Calls::callback, &rest_tag, nullptr));
    auto a = svc.receive(), b = svc.receive();
    ASSERT_TRUE(a && b);
    svc.reply(*a, puback(true));
    ASSERT_TRUE(first.calls.wait_for(1));
    ASSERT_TRUE(rest.wait_for(1));
    EXPECT_EQ(VANTOR_OK, first.calls.told()[0][0].result);
    auto told = rest.told()[1];
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(VANTOR_FAILED, told[0].result);
    EXPECT_EQ("Vantor_delete: the handle was deleted before the service "
              "answered",
              told[0].text);
    Vantor_message_free(msg);
}

// Each setter refuses a bad value with words, leaving the message as it
// was, and takes a good one.
TEST(Message, SettersCheckTheirValues)
{
    VantorMessage *msg = Vantor_message_new("a/b", "\xff", 1);
    ASSERT_NE(nullptr, msg);
    const std::string long_text(65536, 'a');
    const std::string max_text(65535, 'a');
    const struct {
        const char *name;
        std::function<int(VantorMessage *, char **)> set;
        const char *error; // NULL: accepted
    } cases[] = {
        {"qos 3",
         [](auto m, auto e) { return Vantor_message_set_qos(m, 3, e); },
         "Bad parameter: qos is not 0, 1 or 2"},
        {"qos -1",
         [](auto m, auto e) { return Vantor_message_set_qos(m, -1, e); },
         "Bad parameter: qos is not 0, 1 or 2"},
        {"qos 2",
         [](auto m, auto e) { return Vantor_message_set_qos(m, 2, e); },
         nullptr},
        {"content type not UTF-8",
         [](auto m, auto e) {
             return Vantor_message_set_content_type(m, "a\xc3", e);
         },
         "Bad parameter: content type is not UTF-8"},
        {"content type too long",
         [&](auto m, auto e) {
             return Vantor_message_set_content_type(m, long_text.c_str(), e);
         },
         "Bad parameter: content type is longer than 65535 bytes"},
        {"content type at the limit",
         [&](auto m, auto e) {
             return Vantor_message_set_content_type(m, max_text.c_str(), e);
         },
         nullptr},
        {"response topic empty",
         [](auto m, auto e) {
             return Vantor_message_set_response_topic(m, "", e);
         },
         "Bad parameter: response topic is empty"},
        {"response topic a filter",
         [](auto m, auto e) {
             return Vantor_message_set_response_topic(m, "a/+", e);
         },
         "Bad parameter: response topic holds '+' or '#'"},
        {"response topic not UTF-8",
         [](auto m, auto e) {
             return Vantor_message_set_response_topic(m, "\xed\xa0\x80", e);
         },
         "Bad parameter: response topic is not UTF-8"},
        {"correlation data too long",
         [&](auto m, auto e) {
             return Vantor_message_set_correlation_data(m, long_text.data(),
                                                        long_text.size(), e);
         },
         "Bad parameter: correlation data is longer than 65535 bytes"},
        {"correlation data NULL with a length",
         [](auto m, auto e) {
             return Vantor_message_set_correlation_data(m, nullptr, 1, e);
         },
         "Bad parameter: correlation data is NULL with a length"},
        {"user property NULL",
         [](auto m, auto e) {
             return Vantor_message_add_user_property(m, "a", nullptr, e);
         },
         "Bad parameter: user property name or value is NULL"},
        {"user property name not UTF-8",
         [](auto m, auto e) {
             return Vantor_message_add_user_property(m, "\x80", "v", e);
         },
         "Bad parameter: user property name is not UTF-8"},
        {"user property value too long",
         [&](auto m, auto e) {
             return Vantor_message_add_user_property(m, "n", long_text.c_str(),
                                                     e);
         },
         "Bad parameter: user property value is longer than 65535 bytes"},
        {"payload not UTF-8",
         [](auto m, auto e) {
             return Vantor_message_set_payload_utf8(m, true, e);
         },
         "Bad parameter: payload is not UTF-8"},
        {"payload not said to be UTF-8",
         [](auto m, auto e) {
             return Vantor_message_set_payload_utf8(m, false, e);
         },
         nullptr},
        {"no message",
         [](auto, auto e) { return Vantor_message_set_expiry(nullptr, 1, e); },
         "Bad parameter: message is NULL"},
    };
    LogCapture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char *error = nullptr;
        int rv = c.set(msg, &error);
        if (c.error == nullptr) {
            EXPECT_EQ(VANTOR_OK, rv);
            EXPECT_EQ(nullptr, error);
        } else {
            EXPECT_EQ(VANTOR_FAILED, rv);
            EXPECT_STREQ(c.error, error);
            // Also without a place for the text.
            EXPECT_EQ(VANTOR_FAILED, c.set(msg, nullptr));
        }
        g_free(error);
    }
    // Thirty-two user properties, and no more.
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(VANTOR_OK,
                  Vantor_message_add_user_property(msg, "n", "v", nullptr));
    char *error = nullptr;
    EXPECT_EQ(VANTOR_FAILED,
              Vantor_message_add_user_property(msg, "n", "v", &error));
    EXPECT_STREQ("Bad parameter: more than 32 user properties", error);
    g_free(error);
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(nullptr, Vantor_message_new(nullptr, "x", 1));
    EXPECT_EQ(nullptr, Vantor_message_new("a", nullptr, 1));
    VantorMessage *empty = Vantor_message_new("a", nullptr, 0);
    EXPECT_NE(nullptr, empty);
    Vantor_message_free(empty);
    Vantor_message_free(nullptr);
    Vantor_message_free(msg);
}

// Vantor_diagnose, for each state of the endpoint. Each case runs in a
// fresh /run of its own (run-isolated.sh).
void make_dir()
{
    ASSERT_EQ(0, g_mkdir_with_parents("/run/vantord", 0755));
}

// A unix socket at the endpoint, listening (with backlog) or left behind.
int bind_socket(bool listening)
{
    make_dir();
    unlink(kSocketPath);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kSocketPath);
    EXPECT_EQ(0,
              bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr));
    if (listening) {
        EXPECT_EQ(0, listen(fd, 4));
        return fd;
    }
    close(fd);
    return -1;
}

using Said = std::pair<int, std::string>;

Said diagnose()
{
    char *text = nullptr;
    int rv = Vantor_diagnose(&text);
    std::string words = text != nullptr ? text : "(NULL)";
    g_free(text);
    return {rv, words};
}

TEST(Diagnose, WordsForEachStateOfTheEndpoint)
{
    LogCapture log;
    EXPECT_EQ(
        Said(VANTOR_FAILED, std::string("vantord is not running: no socket at "
                                        "/run/vantord/.reqsock")),
        diagnose());
    make_dir();
    EXPECT_EQ(
        Said(VANTOR_FAILED, std::string("vantord is not running: no socket at "
                                        "/run/vantord/.reqsock")),
        diagnose());
    bind_socket(false);
    EXPECT_EQ(Said(VANTOR_FAILED,
                   std::string("vantord is not running: nothing listens on "
                               "/run/vantord/.reqsock (a socket file left "
                               "behind)")),
              diagnose());
    unlink(kSocketPath);
    ASSERT_TRUE(g_file_set_contents(kSocketPath, "", 0, nullptr));
    EXPECT_EQ(Said(VANTOR_FAILED, std::string("vantord is not running: "
                                              "/run/vantord/.reqsock is not a "
                                              "socket")),
              diagnose());
    unlink(kSocketPath);
    // Text may be NULL.
    EXPECT_EQ(VANTOR_FAILED, Vantor_diagnose(nullptr));

    // vantord answers: it lets this process in, or turns it away.
    {
        FakeService svc;
        svc.serve([](const Bytes &) {
            return error_reply_not_published(4, "not allowed: uid 0 is not on "
                                                "vantord's allow lists");
        });
        EXPECT_EQ(
            Said(VANTOR_REJECTED, std::string("not allowed: uid 0 is not on "
                                              "vantord's allow lists")),
            diagnose());
    }
    {
        FakeService svc;
        svc.serve([](const Bytes &) { return status_reply(true, true); });
        // Asked again, the same: looking at the socket must not hold up
        // the dial after it.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(Said(VANTOR_OK,
                           std::string("vantord is running and answers this "
                                       "process")),
                      diagnose());
    }
    {
        FakeService svc; // listens, never answers
        EXPECT_EQ(Said(VANTOR_OK,
                       std::string("vantord listens on /run/vantord/.reqsock "
                                   "but did not answer within 1000 ms")),
                  diagnose());
    }
    EXPECT_TRUE(log.lines().empty());
}

// As another user: the socket's group would let it in, or only its owner
// may use it. The child diagnoses before it touches nng.
TEST(Diagnose, PermissionDeniedAsAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to diagnose as another uid";
    const uid_t uid = 65534;
    const struct passwd *pw = getpwuid(uid);
    const struct group *gr = getgrgid(1);
    if (pw == nullptr || gr == nullptr)
        GTEST_SKIP() << "no user 65534 or group 1 on this machine";
    const std::string user = pw->pw_name, group = gr->gr_name;
    const std::string root_name = getpwuid(0)->pw_name;
    const std::string root_group = getgrgid(0)->gr_name;
    const struct {
        const char *name;
        mode_t mode;
        gid_t gid;
        std::string words;
    } cases[] = {
        {"a socket of a group", 0660, 1,
         "permission denied on /run/vantord/.reqsock: it belongs to group " +
             group + "; join it (adduser " + user + " " + group +
             ") and log in again"},
        {"a socket of its owner alone", 0600, 0,
         "permission denied on /run/vantord/.reqsock: mode 0600, owner " +
             root_name + ", group " + root_group},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = bind_socket(true);
        ASSERT_EQ(0, chown(kSocketPath, 0, c.gid));
        ASSERT_EQ(0, chmod(kSocketPath, c.mode));
        int out[2];
        ASSERT_EQ(0, pipe(out));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(out[0]);
            gid_t none[] = {uid};
            if (setgroups(1, none) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                _exit(2);
            char *text = nullptr;
            int rv = Vantor_diagnose(&text);
            std::string line = std::to_string(rv) + " " + (text ? text : "");
            if (write(out[1], line.data(), line.size()) < 0)
                _exit(3);
            _exit(0);
        }
        close(out[1]);
        std::string got;
        char buf[512];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            got.append(buf, size_t(n));
        close(out[0]);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(std::to_string(VANTOR_FAILED) + " " + c.words, got);
        close(fd);
    }
}

} // namespace
