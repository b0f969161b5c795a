// The acknowledgement's flags: Vantor_publish_ex and Vantor_publish_async_ex
// against a fake service on real nng sockets, beside Vantor_publish and
// Vantor_publish_async reading the very same replies. The flags say stored
// only for a stored acknowledgement, and the rest of each outcome (result,
// error text, log lines) is the older function's to the letter.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/log_capture.h"
#include "vantor.h"

namespace
{

using Lines = std::vector<std::string>;

// A value no call writes: flags still holding it were left alone.
constexpr unsigned kUnwritten = 0xdeadu;

// One publish through one of the four entry points, answered with a reply.
enum class Way { sync, sync_ex, async, async_ex };

const char *name_of(Way way)
{
    switch (way) {
    case Way::sync:
        return "Vantor_publish";
    case Way::sync_ex:
        return "Vantor_publish_ex";
    case Way::async:
        return "Vantor_publish_async";
    case Way::async_ex:
        return "Vantor_publish_async_ex";
    }
    return "?";
}

struct Outcome {
    int result = -1;
    unsigned flags = kUnwritten;
    std::optional<std::string> error; // nullopt: *error left alone
    Lines log;
};

// What a callback received; set once.
struct Called {
    std::promise<std::pair<int, unsigned>> done;
};

void on_plain(int result, void *user_data)
{
    static_cast<Called *>(user_data)->done.set_value({result, kUnwritten});
}

void on_ex(int result, unsigned ack_flags, void *user_data)
{
    static_cast<Called *>(user_data)->done.set_value({result, ack_flags});
}

class AckFlags : public testing::Test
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

    // Publishes once through way and answers the request with reply. With
    // null_flags, Vantor_publish_ex gets no flags variable.
    Outcome publish(Way way, const Bytes &reply, bool null_flags = false)
    {
        LogCapture log;
        Outcome out;
        char *error = nullptr;
        Called called;
        auto callback = called.done.get_future();
        std::future<int> sync;
        int started = VANTOR_OK;
        switch (way) {
        case Way::sync:
            sync = std::async(std::launch::async, [&] {
                return Vantor_publish(handle_, "a/b", "x", 1, 1, false, &error);
            });
            break;
        case Way::sync_ex:
            sync = std::async(std::launch::async, [&] {
                return Vantor_publish_ex(handle_, "a/b", "x", 1, 1, false,
                                         null_flags ? nullptr : &out.flags,
                                         &error);
            });
            break;
        case Way::async:
            started = Vantor_publish_async(handle_, "a/b", "x", 1, 1, false,
                                           on_plain, &called, &error);
            break;
        case Way::async_ex:
            started = Vantor_publish_async_ex(handle_, "a/b", "x", 1, 1, false,
                                              on_ex, &called, &error);
            break;
        }
        EXPECT_EQ(VANTOR_OK, started);
        auto req = svc_.receive();
        EXPECT_TRUE(req);
        if (req)
            svc_.reply(*req, reply);
        if (sync.valid()) {
            out.result = sync.get();
        } else if (callback.wait_for(std::chrono::seconds(20)) ==
                   std::future_status::ready) {
            std::tie(out.result, out.flags) = callback.get();
        }
        if (error != nullptr) {
            out.error = error;
            g_free(error);
        }
        out.log = log.lines();
        return out;
    }

    FakeService svc_;
    Vantor *handle_ = nullptr;
};

TEST_F(AckFlags, EachReplyThroughEachEntryPoint)
{
    const struct {
        const char *name;
        Bytes reply;
        int result;
        unsigned flags; // of the _ex functions
    } cases[] = {
        {"stored", puback(true, true), VANTOR_OK, VANTOR_ACK_STORED},
        {"confirmed", puback(true), VANTOR_OK, 0},
        {"refused", puback(false), VANTOR_REJECTED, 0},
        // A refusal is no stored publication, whatever else it carries.
        {"refused_with_stored_set", puback(false, true), VANTOR_REJECTED, 0},
        {"error_1", error_reply(1, "not connected"), VANTOR_SERVICE_ERROR_1, 0},
        {"error_3", error_reply(3, "outbox full"), VANTOR_SERVICE_ERROR_3, 0},
        {"error_4", error_reply(4, "not allowed"), VANTOR_REJECTED, 0},
        {"reply_of_another_type", status_reply(true, true), VANTOR_REJECTED, 0},
        // Failed exchanges: no type trailer, a body that does not decode.
        {"one_byte", {0x02}, VANTOR_FAILED, 0},
        {"puback_without_body", {0x00, 0x02}, VANTOR_FAILED, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each _ex function against its older twin: the same outcome but
        // for the flags, which the older callback never had.
        for (auto [plain, ex] : {std::pair{Way::sync, Way::sync_ex},
                                 std::pair{Way::async, Way::async_ex}}) {
            SCOPED_TRACE(name_of(ex));
            Outcome old = publish(plain, c.reply);
            Outcome now = publish(ex, c.reply);
            EXPECT_EQ(c.result, old.result);
            EXPECT_EQ(c.result, now.result);
            EXPECT_EQ(c.flags, now.flags);
            EXPECT_EQ(old.error, now.error);
            EXPECT_EQ(old.log, now.log);
        }
        // No flags variable: nothing is written, the outcome is the same.
        Outcome without = publish(Way::sync_ex, c.reply, true);
        EXPECT_EQ(c.result, without.result);
        EXPECT_EQ(kUnwritten, without.flags);
    }
}

// The older functions' failures before anything is sent, also with the
// flags: written 0 by the synchronous call, no callback for the
// asynchronous one.
TEST_F(AckFlags, ArgumentsAreCheckedAsBefore)
{
    svc_.serve(
        [](const Bytes &) { return std::optional<Bytes>(puback(true, true)); });
    Vantor *never = Vantor_new();
    const struct {
        const char *name;
        Vantor *handle;
        const char *topic;
        const void *payload;
        size_t len;
        int qos;
        const char *error;
    } cases[] = {
        {"null_self", nullptr, "t", "x", 1, 0, "Bad parameter"},
        {"qos_3", handle_, "t", "x", 1, 3, "Bad parameter"},
        {"null_topic", handle_, nullptr, "x", 1, 0, "Bad parameter"},
        {"null_payload", handle_, "t", nullptr, 1, 0, "Bad parameter"},
        {"never_connected_sync", never, "t", "x", 1, 1, "Sending fails"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture old_log;
        char *old_error = nullptr;
        int old_result = Vantor_publish(c.handle, c.topic, c.payload, c.len,
                                        c.qos, false, &old_error);
        Lines old_lines = old_log.lines();
        LogCapture log;
        char *error = nullptr;
        unsigned flags = kUnwritten;
        EXPECT_EQ(old_result,
                  Vantor_publish_ex(c.handle, c.topic, c.payload, c.len, c.qos,
                                    false, &flags, &error));
        EXPECT_EQ(VANTOR_FAILED, old_result);
        EXPECT_EQ(0u, flags);
        EXPECT_STREQ(c.error, error);
        EXPECT_STREQ(old_error, error);
        EXPECT_EQ(old_lines, log.lines());
        g_free(old_error);
        g_free(error);
    }
    // The asynchronous start fails alike; the never connected handle has
    // no context to give ("Preparation fails").
    Called called;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char *error = nullptr;
        EXPECT_EQ(VANTOR_FAILED, Vantor_publish_async_ex(
                                     c.handle, c.topic, c.payload, c.len, c.qos,
                                     false, on_ex, &called, &error));
        EXPECT_STREQ(c.handle == never ? "Preparation fails" : c.error, error);
        g_free(error);
    }
    EXPECT_EQ(std::future_status::timeout, called.done.get_future().wait_for(
                                               std::chrono::milliseconds(100)));
    EXPECT_TRUE(svc_.served().empty());
    Vantor_delete(never);
}

TEST_F(AckFlags, AsyncWithoutCallbackRunsToTheEnd)
{
    svc_.serve([](const Bytes &) {
        return std::optional<Bytes>(error_reply(2, "x"));
    });
    LogCapture log;
    ASSERT_EQ(VANTOR_OK,
              Vantor_publish_async_ex(handle_, "a/b", "x", 1, 1, false, nullptr,
                                      nullptr, nullptr));
    EXPECT_TRUE(log.wait_for("get error msg type from server"));
}

// Both kinds of callback on one handle at once, each answered by its own
// kind of acknowledgement.
TEST_F(AckFlags, BothKindsOfCallbackSideBySide)
{
    Called plain, ex;
    ASSERT_EQ(VANTOR_OK, Vantor_publish_async(handle_, "a/b", "1", 1, 1, false,
                                              on_plain, &plain, nullptr));
    ASSERT_EQ(VANTOR_OK, Vantor_publish_async_ex(handle_, "a/b", "2", 1, 1,
                                                 false, on_ex, &ex, nullptr));
    auto r1 = svc_.receive();
    auto r2 = svc_.receive();
    ASSERT_TRUE(r1 && r2);
    // Both stored: only the callback that takes flags hears of it.
    svc_.reply(*r2, puback(true, true));
    svc_.reply(*r1, puback(true, true));
    auto p = plain.done.get_future();
    auto e = ex.done.get_future();
    ASSERT_EQ(std::future_status::ready, p.wait_for(std::chrono::seconds(20)));
    ASSERT_EQ(std::future_status::ready, e.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(std::make_pair(int{VANTOR_OK}, kUnwritten), p.get());
    EXPECT_EQ(std::make_pair(int{VANTOR_OK}, unsigned{VANTOR_ACK_STORED}),
              e.get());
}

} // namespace
