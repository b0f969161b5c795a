// The status and stats queries and the synchronous publish against a fake
// service on real nng sockets: every reply the client can get, and what it
// makes of it.
#include <gtest/gtest.h>

#include <glib.h>
#include <nng/nng.h>

#include <future>
#include <optional>

#include "support/fake_service.h"
#include "support/log_capture.h"
#include "vantor.h"

namespace
{

using Lines = std::vector<std::string>;

// What the caller's error variable holds after a call: nullopt when the call
// left it untouched.
using ErrorText = std::optional<std::string>;

// A marker compared by address, not by content: a pointer that still equals it was not written. It
// is static storage, so it must not reach g_free.
char kUntouched[] = "untouched";

// Turns the error variable into a comparable value and frees the text, so it may be used once per
// library call. The marker gives nullopt and is not freed; a null pointer gives "(null)", which no
// case expects, and so shows up as a mismatch.
ErrorText take_error(char *error)
{
    if (error == kUntouched)
        return std::nullopt;
    std::string s = error != nullptr ? error : "(null)";
    g_free(error);
    return s;
}

// The body of a publish request, made with the library's own serializer. Comparisons with it
// therefore check which values the client passes and how it frames them, not the encoding itself.
Bytes pubmsg(const char *topic, const Bytes &payload, int qos, bool retain)
{
    void *buf = nullptr;
    size_t size = 0;
    serialize_pubmsg(topic, payload.data(), payload.size(), qos, retain, &buf,
                     &size);
    Bytes out(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size);
    // The serializer's buffer is released with free, not g_free.
    free(buf);
    return out;
}

// An ErrMsg written by another writer: a code and no message field.
const Bytes kErrorWithoutText =
    frame({0x0c, 0, 0,    0, 0, 0, 0x06, 0, 0x08, 0,
           0x06, 0, 0x06, 0, 0, 0, 0,    0, 0x02, 0},
          0);

// Cuts the body of a reply but keeps its type, which is the last two bytes.
// truncated(puback(true), 10) gives 12 bytes: the first 10 of the body, then 0x00 0x02. The reply
// must hold at least keep_body + 2 bytes.
Bytes truncated(Bytes reply, size_t keep_body)
{
    Bytes out(reply.data(), reply.data() + keep_body);
    out.push_back(reply[reply.size() - 2]);
    out.push_back(reply[reply.size() - 1]);
    return out;
}

// Connects a new handle for each test. The service is a member and so already exists when SetUp
// dials it, and it outlives the handle, which TearDown deletes before the members go.
class Client : public testing::Test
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

    FakeService svc_;
    Vantor *handle_ = nullptr;
};

struct ReplyCase {
    const char *name;
    Bytes reply;
    int result;
    // nullopt expects the error variable untouched, as after a plain refusal (ack_false). That is
    // not the same as "": an error reply without a text stores an empty string.
    ErrorText error;
    // The complete log of the call, so an extra line fails the case as well.
    Lines log;
};

// Replies to a publish, with what the caller sees.
const ReplyCase kPublishReplies[] = {
    {"ack_true", puback(true), VANTOR_OK, std::nullopt, {}},
    {"ack_false", puback(false), VANTOR_REJECTED, std::nullopt, {}},
    {"error_1",
     error_reply(1, "no broker"),
     VANTOR_SERVICE_ERROR_1,
     "no broker",
     {"get error msg from service"}},
    {"error_2",
     error_reply(2, "bad topic"),
     VANTOR_SERVICE_ERROR_2,
     "bad topic",
     {"get error msg from service"}},
    {"error_3",
     error_reply(3, "timed out"),
     VANTOR_SERVICE_ERROR_3,
     "timed out",
     {"get error msg from service"}},
    {"error_0",
     error_reply(0, "zero"),
     VANTOR_REJECTED,
     "zero",
     {"get error msg from service"}},
    {"error_4",
     error_reply(4, "four"),
     VANTOR_REJECTED,
     "four",
     {"get error msg from service"}},
    {"error_minus_1",
     error_reply(-1, "minus"),
     VANTOR_REJECTED,
     "minus",
     {"get error msg from service"}},
    {"error_text_is_not_a_format",
     error_reply(2, "%s and %d"),
     VANTOR_SERVICE_ERROR_2,
     "%s and %d",
     {"get error msg from service"}},
    {"error_without_text",
     kErrorWithoutText,
     VANTOR_SERVICE_ERROR_2,
     "",
     {"get error msg from service"}},
    {"type_status",
     status_reply(true, true),
     VANTOR_REJECTED,
     "Bad reply",
     {"bad msg type"}},
    {"type_publish",
     frame(puback(true), 1),
     VANTOR_REJECTED,
     "Bad reply",
     {"bad msg type"}},
    {"type_65535",
     frame({}, 0xffff),
     VANTOR_REJECTED,
     "Bad reply",
     {"bad msg type"}},
    {"empty_reply",
     {},
     VANTOR_FAILED,
     "Bad reply",
     {"nng_msg_chop_u16 failed: 3"}},
    {"one_byte",
     {0x02},
     VANTOR_FAILED,
     "Bad reply",
     {"nng_msg_chop_u16 failed: 3"}},
    {"puback_without_body",
     {0x00, 0x02},
     VANTOR_FAILED,
     "Deserialization fails",
     {"fail to deserialize publish-ack-msg -1"}},
    {"error_without_body",
     {0x00, 0x00},
     VANTOR_FAILED,
     "Deserialization fails",
     {"fail to deserialize error-msg -1"}},
    {"puback_truncated",
     truncated(puback(true), 10),
     VANTOR_FAILED,
     "Deserialization fails",
     {"fail to deserialize publish-ack-msg -1"}},
    {"error_text_past_end",
     truncated(error_reply(2, "busy"), 30),
     VANTOR_FAILED,
     "Deserialization fails",
     {"fail to deserialize error-msg -1"}},
    {"root_outside_body",
     frame({0xf0, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0}, 2),
     VANTOR_FAILED,
     "Deserialization fails",
     {"fail to deserialize publish-ack-msg -1"}},
};

// Replies to a status query. The record is preset to 7, 7 and must stay so
// unless the result is 0.
struct StatusCase {
    ReplyCase c;
    // flag2 comes first here, so the row flag1_only ends in 0, 1.
    int32_t flag2, flag1;
};

// A successful reply overwrites both presets even when neither flag is set: no_fields turns 7, 7
// into 0, 0.
const StatusCase kStatusReplies[] = {
    {{"flag1_only", status_reply(true, false), VANTOR_OK, std::nullopt, {}},
     0,
     1},
    {{"flag2_only", status_reply(false, true), VANTOR_OK, std::nullopt, {}},
     1,
     0},
    {{"no_fields", status_reply(false, false), VANTOR_OK, std::nullopt, {}},
     0,
     0},
    {{"error_2",
      error_reply(2, "busy"),
      VANTOR_SERVICE_ERROR_2,
      "busy",
      {"Got error message from vantor service"}},
     7,
     7},
    {{"error_0",
      error_reply(0, "%s"),
      VANTOR_REJECTED,
      "%s",
      {"Got error message from vantor service"}},
     7,
     7},
    {{"error_4",
      error_reply(4, "x"),
      VANTOR_REJECTED,
      "x",
      {"Got error message from vantor service"}},
     7,
     7},
    {{"error_minus_1",
      error_reply(-1, "y"),
      VANTOR_REJECTED,
      "y",
      {"Got error message from vantor service"}},
     7,
     7},
    {{"type_puback",
      puback(true),
      VANTOR_REJECTED,
      "Bad reply",
      {"bad msg type"}},
     7,
     7},
    {{"one_byte",
      {0x03},
      VANTOR_FAILED,
      "Bad reply",
      {"nng_msg_chop_u16 failed: 3"}},
     7,
     7},
    {{"status_without_body",
      {0x00, 0x03},
      VANTOR_FAILED,
      "Deserialization fails",
      {"fail to deserialize status-msg -1"}},
     7,
     7},
    {{"error_without_body",
      {0x00, 0x00},
      VANTOR_FAILED,
      "Deserialization fails",
      {"fail to deserialize error-msg -1"}},
     7,
     7},
};

Bytes stats_body(const std::string &text)
{
    // The body is the bare text, without a terminator; frame() adds the type 4 after it.
    return frame(Bytes(text.begin(), text.end()), 4);
}

// A JSON text of exactly size bytes. The opening takes 8 and the closing 2, so 65536 needs 65526
// letters between them. size must be at least 10, or the subtraction wraps around.
std::string stats_text_of(size_t size)
{
    std::string text = "{\"pad\":\"";
    text.append(size - text.size() - 2, 'x');
    return text + "\"}";
}

// The same message covers a body that is too long, empty, malformed or holds a NUL. n counts the
// body without the two type bytes, so the 6 bytes before the bad one, the bad one and the 2 after
// it give 9 in invalid_byte.
std::string not_utf8(size_t n)
{
    return "stats reply of " + std::to_string(n) +
           " bytes is not UTF-8 text of at most 65536 bytes";
}

// Replies to a stats query, with the text handed out (nullopt: *stats
// untouched).
struct StatsCase {
    ReplyCase c;
    std::optional<std::string> stats;
};

// Length is accepted up to and including 65536 bytes. The rows with a NUL build their std::string
// with an explicit length, because a plain literal would end at the first NUL; such a body is
// refused even when the NUL is its last byte.
const StatsCase kStatsReplies[] = {
    {{"json", stats_body("{\"uptime_s\":3}"), VANTOR_OK, std::nullopt, {}},
     "{\"uptime_s\":3}"},
    // Handed out as it came: the library checks its encoding, not its
    // grammar.
    {{"utf8_not_json",
      stats_body("caf\xc3\xa9 \xe2\x82\xac"),
      VANTOR_OK,
      std::nullopt,
      {}},
     "caf\xc3\xa9 \xe2\x82\xac"},
    {{"largest", stats_body(stats_text_of(65536)), VANTOR_OK, std::nullopt, {}},
     stats_text_of(65536)},
    {{"one_byte_over",
      stats_body(stats_text_of(65537)),
      VANTOR_FAILED,
      "Deserialization fails",
      {not_utf8(65537)}},
     std::nullopt},
    {{"empty_body",
      {0x00, 0x04},
      VANTOR_FAILED,
      "Deserialization fails",
      {not_utf8(0)}},
     std::nullopt},
    {{"invalid_byte",
      stats_body("{\"a\":\"\xff\"}"),
      VANTOR_FAILED,
      "Deserialization fails",
      {not_utf8(9)}},
     std::nullopt},
    {{"overlong_sequence",
      stats_body("{\"a\":\"\xc0\xaf\"}"),
      VANTOR_FAILED,
      "Deserialization fails",
      {not_utf8(10)}},
     std::nullopt},
    {{"cut_sequence",
      stats_body("{\"a\":\"\xe2\x82"),
      VANTOR_FAILED,
      "Deserialization fails",
      {not_utf8(8)}},
     std::nullopt},
    {{"nul_inside",
      stats_body(std::string("{}\0{}", 5)),
      VANTOR_FAILED,
      "Deserialization fails",
      {not_utf8(5)}},
     std::nullopt},
    {{"nul_at_the_end",
      stats_body(std::string("{}\0", 3)),
      VANTOR_FAILED,
      "Deserialization fails",
      {not_utf8(3)}},
     std::nullopt},
    // What a vantord older than the request answers.
    {{"unknown_request_type",
      error_reply(2, "unknown request type 4"),
      VANTOR_SERVICE_ERROR_2,
      "unknown request type 4",
      {"Got error message from vantor service"}},
     std::nullopt},
    {{"error_1",
      error_reply(1, "stopping"),
      VANTOR_SERVICE_ERROR_1,
      "stopping",
      {"Got error message from vantor service"}},
     std::nullopt},
    {{"error_4",
      error_reply(4, "not allowed"),
      VANTOR_REJECTED,
      "not allowed",
      {"Got error message from vantor service"}},
     std::nullopt},
    {{"type_status",
      status_reply(true, true),
      VANTOR_REJECTED,
      "Bad reply",
      {"bad msg type"}},
     std::nullopt},
    // The type decides, not what the body looks like.
    {{"json_of_type_status",
      frame({'{', '}'}, 3),
      VANTOR_REJECTED,
      "Bad reply",
      {"bad msg type"}},
     std::nullopt},
    {{"one_byte",
      {0x04},
      VANTOR_FAILED,
      "Bad reply",
      {"nng_msg_chop_u16 failed: 3"}},
     std::nullopt},
    {{"error_without_body",
      {0x00, 0x00},
      VANTOR_FAILED,
      "Deserialization fails",
      {"fail to deserialize error-msg -1"}},
     std::nullopt},
};

TEST_F(Client, PublishReplies)
{
    for (const ReplyCase &c : kPublishReplies) {
        SCOPED_TRACE(c.name);
        // Each reply once with an error variable and once without one: the
        // result and the log line are the same.
        for (bool with_error : {true, false}) {
            LogCapture log;
            // The call blocks until a reply comes, so it runs on a thread of its own while this
            // one plays the service. launch::async is needed: a deferred call would not start
            // before done.get(), and receive() would wait for nothing.
            auto done = std::async(std::launch::async, [&] {
                char *error = kUntouched;
                int rc = Vantor_publish(handle_, "a/b", "\x11\x22", 2, 1, true,
                                        with_error ? &error : nullptr);
                return std::make_pair(rc, error);
            });
            auto req = svc_.receive();
            // If this returns early, the future's destructor still waits for the call, which ends
            // by itself once its receive times out.
            ASSERT_TRUE(req);
            svc_.reply(*req, c.reply);
            // Only after get() is the call known to be over, so the log is read after it.
            auto [rc, error] = done.get();
            EXPECT_EQ(c.result, rc);
            EXPECT_EQ(c.log, log.lines());
            if (with_error)
                EXPECT_EQ(c.error, take_error(error));
            else
                EXPECT_EQ(kUntouched, error);
        }
    }
}

TEST_F(Client, StatusReplies)
{
    // All replies meet the same connected handle, so one that makes a call fail must also leave
    // the handle usable for the next request.
    for (const StatusCase &s : kStatusReplies) {
        const ReplyCase &c = s.c;
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Declared before the future so that it is destroyed after it: on an early return the call
        // may still be running and writing here.
        VantorStatus status = {7, 7};
        auto done = std::async(std::launch::async, [&] {
            char *error = kUntouched;
            int rc = Vantor_get_status(handle_, &status, &error);
            return std::make_pair(rc, error);
        });
        auto req = svc_.receive();
        ASSERT_TRUE(req);
        svc_.reply(*req, c.reply);
        auto [rc, error] = done.get();
        EXPECT_EQ(c.result, rc);
        EXPECT_EQ(c.log, log.lines());
        EXPECT_EQ(c.error, take_error(error));
        // Compared for failures too, where the presets have to survive.
        EXPECT_EQ(s.flag2, status.flag2);
        EXPECT_EQ(s.flag1, status.flag1);
    }
}

TEST_F(Client, StatsReplies)
{
    for (const StatsCase &s : kStatsReplies) {
        const ReplyCase &c = s.c;
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Starts as the marker, so a failed call that stored anything, even a null pointer, is
        // noticed. It has to outlive the future, whose thread may still write it.
        char *stats = kUntouched;
        auto done = std::async(std::launch::async, [&] {
            char *error = kUntouched;
            int rc = Vantor_get_stats(handle_, &stats, &error);
            return std::make_pair(rc, error);
        });
        auto req = svc_.receive();
        ASSERT_TRUE(req);
        svc_.reply(*req, c.reply);
        auto [rc, error] = done.get();
        EXPECT_EQ(c.result, rc);
        EXPECT_EQ(c.log, log.lines());
        EXPECT_EQ(c.error, take_error(error));
        if (s.stats) {
            // ASSERT rather than EXPECT: going on with the marker would hand static storage to
            // g_free.
            ASSERT_NE(kUntouched, stats);
            // A copy of its own, ending where the text does.
            EXPECT_EQ(*s.stats, std::string(stats));
            g_free(stats);
        } else {
            EXPECT_EQ(kUntouched, stats);
        }
    }
}

TEST_F(Client, RequestsOnTheWire)
{
    // A status or stats request is nothing but its two type bytes, so the whole request can be
    // compared; anything else here is a publish and gets an acknowledgement.
    svc_.serve([](const Bytes &req) {
        if (req == Bytes{0x00, 0x04})
            return std::optional<Bytes>(stats_body("{}"));
        return std::optional<Bytes>(req == Bytes{0x00, 0x03}
                                        ? status_reply(true, false)
                                        : puback(true));
    });
    VantorStatus status;
    EXPECT_EQ(VANTOR_OK, Vantor_get_status(handle_, &status, nullptr));
    char *stats = nullptr;
    EXPECT_EQ(VANTOR_OK, Vantor_get_stats(handle_, &stats, nullptr));
    EXPECT_STREQ("{}", stats);
    g_free(stats);
    EXPECT_EQ(VANTOR_OK,
              Vantor_publish(handle_, "a/b", "\x11\x22", 2, 1, true, nullptr));
    // A null payload is accepted when the length is 0; the next call shows that an empty topic and
    // qos 2, the highest allowed, pass as well.
    EXPECT_EQ(VANTOR_OK,
              Vantor_publish(handle_, "t", nullptr, 0, 0, false, nullptr));
    EXPECT_EQ(VANTOR_OK,
              Vantor_publish(handle_, "", "x", 1, 2, false, nullptr));

    // The calls ran one after another, so the requests stand in call order. Five exactly: none was
    // sent twice.
    auto seen = svc_.served();
    ASSERT_EQ(5u, seen.size());
    EXPECT_EQ(Bytes({0x00, 0x03}), seen[0]);
    EXPECT_EQ(Bytes({0x00, 0x04}), seen[1]);
    EXPECT_EQ(frame(pubmsg("a/b", {0x11, 0x22}, 1, true), 1), seen[2]);
    EXPECT_EQ(frame(pubmsg("t", {}, 0, false), 1), seen[3]);
    EXPECT_EQ(frame(pubmsg("", {'x'}, 2, false), 1), seen[4]);
}

TEST_F(Client, BadParametersSendNothing)
{
    struct {
        const char *name;
        // Takes the address of the caller's error variable, or null, so that each case can run
        // both ways.
        std::function<int(char **)> call;
        const char *log;
    } cases[] = {
        {"publish_null_self",
         [](char **e) { return Vantor_publish(nullptr, "t", "", 0, 0, 0, e); },
         "self is NULL"},
        // self is checked before qos.
        {"publish_null_self_bad_qos",
         [](char **e) { return Vantor_publish(nullptr, "t", "", 0, 3, 0, e); },
         "self is NULL"},
        {"publish_qos_3",
         [&](char **e) { return Vantor_publish(handle_, "t", "", 0, 3, 0, e); },
         "qos is bad"},
        {"publish_qos_minus_1",
         [&](char **e) {
             return Vantor_publish(handle_, "t", "", 0, -1, 0, e);
         },
         "qos is bad"},
        {"publish_null_topic",
         [&](char **e) {
             return Vantor_publish(handle_, nullptr, "", 0, 0, 0, e);
         },
         "topic or payload is NULL"},
        {"publish_null_payload_with_length",
         [&](char **e) {
             // The length makes the difference: a null payload with length 0 is a valid publish.
             return Vantor_publish(handle_, "t", nullptr, 3, 0, 0, e);
         },
         "topic or payload is NULL"},
        {"status_null_self",
         [](char **e) {
             VantorStatus s;
             return Vantor_get_status(nullptr, &s, e);
         },
         "self or status is NULL"},
        {"status_null_status",
         [&](char **e) { return Vantor_get_status(handle_, nullptr, e); },
         "self or status is NULL"},
        {"stats_null_self",
         [](char **e) {
             char *stats = nullptr;
             return Vantor_get_stats(nullptr, &stats, e);
         },
         "self or stats is NULL"},
        {"stats_null_stats",
         [&](char **e) { return Vantor_get_stats(handle_, nullptr, e); },
         "self or stats is NULL"},
    };
    // Answers anything that arrives, so a request sent by mistake would finish quickly and be
    // found in served().
    svc_.serve(
        [](const Bytes &) { return std::optional<Bytes>(puback(true)); });
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        char *error = kUntouched;
        EXPECT_EQ(VANTOR_FAILED, c.call(&error));
        EXPECT_EQ(ErrorText("Bad parameter"), take_error(error));
        EXPECT_EQ(Lines{c.log}, log.lines());
        // The same failure without an error variable must not write through the null pointer.
        EXPECT_EQ(VANTOR_FAILED, c.call(nullptr));
    }
    EXPECT_TRUE(svc_.served().empty());
}

TEST_F(Client, SecondFailureOverwritesTheText)
{
    char *first = nullptr;
    char *error = nullptr;
    EXPECT_EQ(VANTOR_FAILED,
              Vantor_publish(handle_, "t", "", 0, 9, false, &error));
    // error goes into the second call still holding the first text. The library overwrites the
    // pointer without freeing what it held, so a caller who reuses the variable has to keep or
    // free the old text first.
    first = error;
    EXPECT_EQ(VANTOR_FAILED,
              Vantor_publish(handle_, "t", "", 0, 9, false, &error));
    // A new text each time; the earlier one is still the caller's.
    EXPECT_NE(first, error);
    EXPECT_STREQ("Bad parameter", first);
    EXPECT_STREQ("Bad parameter", error);
    g_free(first);
    g_free(error);
}

TEST(NeverConnected, FailsAtTheFirstNngCall)
{
    LogCapture log;
    Vantor *h = Vantor_new();
    char *error = nullptr;
    // A handle that went through no init has no open socket, and nng reports that as NNG_ECLOSED
    // when the message is sent; the parameter checks do not catch it.
    EXPECT_EQ(VANTOR_FAILED, Vantor_publish(h, "t", "x", 1, 0, false, &error));
    EXPECT_STREQ("Sending fails", error);
    g_free(error);
    VantorStatus status = {7, 7};
    // error still holds the old, freed pointer; the next failure replaces it.
    EXPECT_EQ(VANTOR_FAILED, Vantor_get_status(h, &status, &error));
    EXPECT_STREQ("Sending fails", error);
    g_free(error);
    EXPECT_EQ(7, status.flag1);
    char *stats = kUntouched;
    EXPECT_EQ(VANTOR_FAILED, Vantor_get_stats(h, &stats, &error));
    EXPECT_STREQ("Sending fails", error);
    g_free(error);
    EXPECT_EQ(kUntouched, stats);
    const std::string closed =
        "nng_sendmsg failed: " + std::to_string(NNG_ECLOSED);
    // One line per call: each failed at the send and did not go on to wait for a reply.
    EXPECT_EQ(Lines({closed, closed, closed}), log.lines());
    Vantor_delete(h);
}

// The service sees the request again after a second without a reply; the
// caller gets the first reply, once.
TEST_F(Client, LateReplyAnswersOnce)
{
    auto done = std::async(std::launch::async, [&] {
        char *error = kUntouched;
        int rc = Vantor_publish(handle_, "a/b", "x", 1, 1, false, &error);
        return std::make_pair(rc, error);
    });
    auto first = svc_.receive();
    ASSERT_TRUE(first);
    // The resend comes after about a second, so 2500 ms leaves room for it and still ends if it
    // never comes.
    auto resent = svc_.receive(2500);
    ASSERT_TRUE(resent);
    EXPECT_EQ(first->bytes(), resent->bytes());
    // Only the first copy is answered: a stale reply still in flight when
    // the handle is deleted can make nng 1.5.2's nng_close hang.
    svc_.reply(*first, puback(true));
    auto [rc, error] = done.get();
    EXPECT_EQ(VANTOR_OK, rc);
    EXPECT_EQ(kUntouched, error);
}

TEST_F(Client, NoReplyTimesOut)
{
    LogCapture log;
    char *error = nullptr;
    // Nothing takes the request from the fake service or answers it. The call has to give up on
    // its own at the receive timeout; a resend before that adds no log line.
    EXPECT_EQ(VANTOR_FAILED,
              Vantor_publish(handle_, "a/b", "x", 1, 1, false, &error));
    EXPECT_STREQ("Receiving fails", error);
    g_free(error);
    EXPECT_EQ(Lines{"nng_recvmsg failed: " + std::to_string(NNG_ETIMEDOUT)},
              log.lines());
}

} // namespace
