// The asynchronous publish against a fake service on real nng sockets: each
// outcome reaches the callback exactly once, on nng's threads, and only
// while `initialized` is set.
#include <gtest/gtest.h>

#include <glib.h>
#include <nng/nng.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <set>
#include <thread>

#include <dirent.h>

#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/outcomes.h"
#include "support/req_pipes.h"
#include "vantor.h"

namespace
{

using Lines = std::vector<std::string>;
using Seen = std::vector<std::pair<int, int>>;

// Entries of a /proc/self directory: the process's threads or descriptors.
int entries(const char *dir)
{
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

bool wait_until(const std::function<bool()> &cond)
{
    for (int i = 0; i < 500 && !cond(); i++)
        g_usleep(10 * 1000);
    return cond();
}

// entries(dir) once it has stayed the same for half a second (within 5 s):
// nng's reaper closes a closed socket's connection a moment after
// nng_close has returned.
int settled_entries(const char *dir)
{
    int n = entries(dir), same = 0;
    for (int i = 0; i < 500 && same < 50; i++) {
        g_usleep(10 * 1000);
        int now = entries(dir);
        same = now == n ? same + 1 : 0;
        n = now;
    }
    return n;
}

class Async : public testing::Test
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

    int start(Outcomes::Tag *tag, char **error = nullptr)
    {
        return Vantor_publish_async(handle_, "a/b", "\x11\x22", 2, 1, true,
                                    Outcomes::callback, tag, error);
    }

    std::unique_ptr<FakeService> svc_ = std::make_unique<FakeService>();
    Vantor *handle_ = nullptr;
    Outcomes outcomes_;
    LogCapture log_;
};

TEST_F(Async, EachReplyGivesOneOutcome)
{
    const struct {
        const char *name;
        Bytes reply;
        int result;
        Lines log;
    } cases[] = {
        {"ack_true", puback(true), VANTOR_OK, {}},
        {"ack_false", puback(false), VANTOR_REJECTED, {}},
        {"error_1",
         error_reply(1, "x"),
         VANTOR_SERVICE_ERROR_1,
         {"get error msg type from server"}},
        {"error_2",
         error_reply(2, "x"),
         VANTOR_SERVICE_ERROR_2,
         {"get error msg type from server"}},
        {"error_3",
         error_reply(3, "x"),
         VANTOR_SERVICE_ERROR_3,
         {"get error msg type from server"}},
        {"error_9",
         error_reply(9, "x"),
         VANTOR_REJECTED,
         {"get error msg type from server"}},
        {"type_status",
         status_reply(true, false),
         VANTOR_REJECTED,
         {"bad msg type"}},
        {"one_byte",
         {0x02},
         VANTOR_FAILED,
         {"nng_msg_chop_u16 failed: 3", "Socket communication error"}},
        {"puback_without_body",
         {0x00, 0x02},
         VANTOR_FAILED,
         {"fail to deserialize publish-ack-msg -1",
          "Socket communication error"}},
        {"error_without_body",
         {0x00, 0x00},
         VANTOR_FAILED,
         {"fail to deserialize error-msg -1", "Socket communication error"}},
        {"puback_root_outside",
         frame({0xf0, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0}, 2),
         VANTOR_FAILED,
         {"fail to deserialize publish-ack-msg -1",
          "Socket communication error"}},
    };
    int id = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        Outcomes outcomes;
        Outcomes::Tag tag{&outcomes, ++id};
        char *error = nullptr;
        ASSERT_EQ(VANTOR_OK,
                  Vantor_publish_async(handle_, "a/b", "x", 1, 1, false,
                                       Outcomes::callback, &tag, &error));
        auto req = svc_->receive();
        ASSERT_TRUE(req);
        svc_->reply(*req, c.reply);
        ASSERT_TRUE(outcomes.wait_for(1));
        EXPECT_EQ(Seen({{id, c.result}}), outcomes.seen());
        EXPECT_EQ(c.log, log_.lines());
        // A started publish never writes the error variable.
        EXPECT_EQ(nullptr, error);
    }
}

TEST_F(Async, SameRequestBytesAsTheSynchronousPublish)
{
    svc_->serve(
        [](const Bytes &) { return std::optional<Bytes>(puback(true)); });
    Outcomes::Tag tag{&outcomes_, 1};
    ASSERT_EQ(VANTOR_OK, start(&tag));
    ASSERT_TRUE(outcomes_.wait_for(1));
    ASSERT_EQ(VANTOR_OK,
              Vantor_publish(handle_, "a/b", "\x11\x22", 2, 1, true, nullptr));
    auto seen = svc_->served();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(seen[1], seen[0]);
}

TEST_F(Async, NoReplyFailsAfterTheReceiveTimeout)
{
    Outcomes::Tag tag{&outcomes_, 1};
    ASSERT_EQ(VANTOR_OK, start(&tag));
    ASSERT_TRUE(outcomes_.wait_for(1));
    EXPECT_EQ(Seen({{1, VANTOR_FAILED}}), outcomes_.seen());
    EXPECT_EQ(Lines({"nng_ctx_recv failed " + std::to_string(NNG_ETIMEDOUT),
                     "Socket communication error"}),
              log_.lines());
}

TEST_F(Async, NullCallbackRunsToTheEnd)
{
    svc_->serve([](const Bytes &) {
        return std::optional<Bytes>(error_reply(2, "x"));
    });
    ASSERT_EQ(VANTOR_OK, Vantor_publish_async(handle_, "a/b", "x", 1, 0, false,
                                              nullptr, nullptr, nullptr));
    EXPECT_TRUE(log_.wait_for("get error msg type from server"));
}

TEST_F(Async, RepliesInReverseOrder)
{
    Outcomes::Tag first{&outcomes_, 1}, second{&outcomes_, 2};
    ASSERT_EQ(VANTOR_OK, start(&first));
    ASSERT_EQ(VANTOR_OK, start(&second));
    auto r1 = svc_->receive();
    auto r2 = svc_->receive();
    ASSERT_TRUE(r1 && r2);
    svc_->reply(*r2, puback(false));
    ASSERT_TRUE(outcomes_.wait_for(1));
    svc_->reply(*r1, error_reply(3, "x"));
    ASSERT_TRUE(outcomes_.wait_for(2));
    EXPECT_EQ(Seen({{2, VANTOR_REJECTED}, {1, VANTOR_SERVICE_ERROR_3}}),
              outcomes_.seen());
}

TEST_F(Async, DeletingTheHandleWhileWaitingCallsNothing)
{
    Outcomes::Tag tag{&outcomes_, 1};
    ASSERT_EQ(VANTOR_OK, start(&tag));
    ASSERT_TRUE(svc_->receive());
    Vantor_delete(handle_);
    handle_ = nullptr;
    EXPECT_TRUE(
        log_.wait_for("nng_ctx_recv failed " + std::to_string(NNG_ECLOSED)));
    g_usleep(200 * 1000);
    EXPECT_TRUE(outcomes_.seen().empty());
    EXPECT_EQ(0u, log_.count("Socket communication error"));
}

TEST_F(Async, DeletingAnotherHandleSilencesCallbacks)
{
    Vantor *other = Vantor_new();
    ASSERT_EQ(VANTOR_OK, Vantor_init(other, nullptr));
    Outcomes::Tag tag{&outcomes_, 1};
    ASSERT_EQ(VANTOR_OK, start(&tag));
    auto req = svc_->receive();
    ASSERT_TRUE(req);
    Vantor_delete(other);
    svc_->reply(*req, error_reply(1, "x"));
    // The job completes with its log line but calls no callback.
    EXPECT_TRUE(log_.wait_for("get error msg type from server"));
    g_usleep(200 * 1000);
    EXPECT_TRUE(outcomes_.seen().empty());

    // Once an init succeeds again, callbacks are delivered again.
    ASSERT_EQ(VANTOR_OK, Vantor_init(handle_, nullptr));
    ASSERT_EQ(VANTOR_OK, start(&tag));
    auto again = svc_->receive();
    ASSERT_TRUE(again);
    svc_->reply(*again, puback(true));
    ASSERT_TRUE(outcomes_.wait_for(1));
    EXPECT_EQ(Seen({{1, VANTOR_OK}}), outcomes_.seen());
}

// nng 1.5.2 never finishes a socket close that races a reply on its way
// in, so a delete while the answers of many publishes arrive must keep
// nng from closing until they are in. Every round's close has to finish:
// a close left hanging keeps its thread and its socket's descriptors.
TEST(AsyncClose, DeletesWhileAnswersArriveLeaveNothingBehind)
{
    FakeService svc;
    svc.serve([](const Bytes &) { return std::optional<Bytes>(puback(true)); });
    Vantor *first = Vantor_new(); // nng starts its threads on first use
    ASSERT_EQ(VANTOR_OK, Vantor_init(first, nullptr));
    Vantor_delete(first);
    ASSERT_TRUE(wait_until([&] { return svc.connections() == 0; }));
    const int threads = settled_entries("/proc/self/task");
    const int fds = settled_entries("/proc/self/fd");

    for (int round = 0; round < 10; round++) {
        Vantor *h = Vantor_new();
        ASSERT_EQ(VANTOR_OK, Vantor_init(h, nullptr));
        for (int i = 0; i < 100; i++)
            ASSERT_EQ(VANTOR_OK,
                      Vantor_publish_async(h, "a/b", "x", 1, 1, false, nullptr,
                                           nullptr, nullptr));
        Vantor_delete(h);
    }
    EXPECT_TRUE(wait_until([&] { return svc.connections() == 0; }));
    EXPECT_TRUE(wait_until([&] {
        return entries("/proc/self/task") == threads &&
               entries("/proc/self/fd") == fds;
    })) << entries("/proc/self/task") - threads
        << " threads and " << entries("/proc/self/fd") - fds
        << " descriptors more";
}

// Callbacks may outlive a test's body, so what they touch lives as long as
// the process.
struct Shared {
    Vantor *handle = nullptr;
    std::atomic<int> calls{0};
    std::promise<void> deleted;
};
Shared *const own_handle_deleter = new Shared;

// A callback may delete its own handle. The socket cannot close inside the
// callback (it may run inside that socket's own receive), so it closes
// right after; no other callback of the handle runs once it is deleted.
TEST(AsyncClose, CallbackDeletesItsOwnHandle)
{
    FakeService svc;
    svc.serve([](const Bytes &) { return std::optional<Bytes>(puback(true)); });
    auto *shared = own_handle_deleter;
    shared->handle = Vantor_new();
    ASSERT_EQ(VANTOR_OK, Vantor_init(shared->handle, nullptr));
    auto done = shared->deleted.get_future();
    auto on_outcome = [](int, void *arg) {
        auto *sh = static_cast<Shared *>(arg);
        if (sh->calls++ == 0) {
            Vantor_delete(sh->handle);
            sh->deleted.set_value();
        }
    };
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(VANTOR_OK,
                  Vantor_publish_async(shared->handle, "a/b", "x", 1, 1, false,
                                       on_outcome, shared, nullptr));
    ASSERT_EQ(std::future_status::ready,
              done.wait_for(std::chrono::seconds(10)))
        << "Vantor_delete did not return from the callback";
    EXPECT_TRUE(wait_until([&] { return svc.connections() == 0; }));
    g_usleep(100 * 1000);
    // Callbacks already under way when it was deleted may have run.
    int calls = shared->calls.load();
    g_usleep(200 * 1000);
    EXPECT_EQ(calls, shared->calls.load());
}

TEST_F(Async, ThousandsInFlightEachCompleteOnce)
{
    constexpr int kJobs = 5000;
    svc_->serve(
        [](const Bytes &) { return std::optional<Bytes>(puback(true)); });
    std::vector<Outcomes::Tag> tags(kJobs);
    int next_id = 0;
    for (Outcomes::Tag &tag : tags) {
        tag = {&outcomes_, next_id++};
        ASSERT_EQ(VANTOR_OK, start(&tag));
    }
    ASSERT_TRUE(outcomes_.wait_for(kJobs, std::chrono::seconds(60)));
    g_usleep(100 * 1000);
    auto seen = outcomes_.seen();
    ASSERT_EQ(size_t(kJobs), seen.size());
    std::set<int> ids;
    for (auto [id, result] : seen) {
        EXPECT_EQ(VANTOR_OK, result);
        ids.insert(id);
    }
    EXPECT_EQ(size_t(kJobs), ids.size());
}

TEST_F(Async, ServiceGoneBeforeTheSendFails)
{
    svc_.reset();
    // The handle learns of the closed connection a moment later; a send
    // before that would still go out on it and fail at the receive.
    auto by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (req_pipes() > 0 && std::chrono::steady_clock::now() < by)
        g_usleep(1000);
    ASSERT_EQ(0, req_pipes());
    Outcomes::Tag tag{&outcomes_, 1};
    ASSERT_EQ(VANTOR_OK, start(&tag));
    ASSERT_TRUE(outcomes_.wait_for(1));
    EXPECT_EQ(Seen({{1, VANTOR_FAILED}}), outcomes_.seen());
    // With nobody to send to, the send itself times out.
    EXPECT_EQ(Lines({"nng_ctx_send failed " + std::to_string(NNG_ETIMEDOUT),
                     "Socket communication error"}),
              log_.lines());
}

TEST(AsyncStart, BadParametersAndNeverConnected)
{
    FakeService svc;
    svc.serve([](const Bytes &) { return std::optional<Bytes>(puback(true)); });
    Vantor *never = Vantor_new();
    Vantor *h = Vantor_new();
    ASSERT_EQ(VANTOR_OK, Vantor_init(h, nullptr));
    Outcomes outcomes;
    Outcomes::Tag tag{&outcomes, 1};
    const struct {
        const char *name;
        Vantor *handle;
        const char *topic;
        const void *payload;
        size_t len;
        int qos;
        const char *error;
        std::string log;
    } cases[] = {
        {"null_self", nullptr, "t", "x", 1, 0, "Bad parameter", "self is NULL"},
        {"qos_3", h, "t", "x", 1, 3, "Bad parameter", "qos is bad"},
        {"qos_minus_1", h, "t", "x", 1, -1, "Bad parameter", "qos is bad"},
        {"null_topic", h, nullptr, "x", 1, 0, "Bad parameter",
         "topic or payload is NULL"},
        {"null_payload", h, "t", nullptr, 1, 0, "Bad parameter",
         "topic or payload is NULL"},
        {"never_connected", never, "t", "x", 1, 0, "Preparation fails",
         "nng_ctx_open failed " + std::to_string(NNG_ECLOSED)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        char *error = nullptr;
        EXPECT_EQ(VANTOR_FAILED, Vantor_publish_async(
                                     c.handle, c.topic, c.payload, c.len, c.qos,
                                     false, Outcomes::callback, &tag, &error));
        EXPECT_STREQ(c.error, error);
        g_free(error);
        EXPECT_EQ(Lines{c.log}, log.lines());
    }
    g_usleep(100 * 1000);
    EXPECT_TRUE(outcomes.seen().empty());
    EXPECT_TRUE(svc.served().empty());
    Vantor_delete(never);
    Vantor_delete(h);
}

} // namespace
