// A service that answers every request only after 1200 ms, beyond the
// client's 1000 ms resend time, under load from several handles at once:
// requests are resent while callers wait, the service answers every copy,
// and still each caller gets exactly one outcome, the first answer.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "service_process.h"
#include "support/outcomes.h"
#include "vantor.h"

namespace
{

TEST(SlowService, ResendsHappenAndEveryCallerGetsOneOutcome)
{
    ServiceProcess svc({"--delay-ms", "1200"});
    ASSERT_TRUE(svc.ready());

    constexpr int kAsync = 2000;
    constexpr int kSyncThreads = 4;
    constexpr int kSyncEach = 2;

    Vantor *handle = Vantor_new();
    ASSERT_EQ(VANTOR_OK, Vantor_init(handle, nullptr));
    Outcomes outcomes;
    std::vector<Outcomes::Tag> tags(kAsync);
    int next_id = 0;
    for (Outcomes::Tag &tag : tags) {
        tag = {&outcomes, next_id++};
        ASSERT_EQ(VANTOR_OK,
                  Vantor_publish_async(handle, "a/b", "x", 1, 1, false,
                                       Outcomes::callback, &tag, nullptr));
    }

    // One synchronous call at a time per handle, so one handle per thread.
    // They are deleted only at the end: a delete silences callbacks.
    std::vector<Vantor *> own(kSyncThreads);
    for (auto &h : own) {
        h = Vantor_new();
        ASSERT_EQ(VANTOR_OK, Vantor_init(h, nullptr));
    }
    std::atomic<int> sync_ok{0};
    std::vector<std::thread> callers;
    for (Vantor *h : own) {
        callers.emplace_back([&sync_ok, h] {
            for (int i = 0; i < kSyncEach; i++)
                sync_ok += Vantor_publish(h, "a/b", "x", 1, 1, false,
                                          nullptr) == VANTOR_OK;
        });
    }
    for (auto &c : callers)
        c.join();
    EXPECT_EQ(kSyncThreads * kSyncEach, sync_ok.load());

    ASSERT_TRUE(outcomes.wait_for(kAsync, std::chrono::seconds(30)));
    g_usleep(200 * 1000);
    auto seen = outcomes.seen();
    EXPECT_EQ(size_t(kAsync), seen.size());
    std::set<int> ids;
    for (auto [id, result] : seen) {
        EXPECT_EQ(VANTOR_OK, result) << "job " << id;
        ids.insert(id);
    }
    EXPECT_EQ(size_t(kAsync), ids.size());

    // Each request waited past the resend time, so the service saw more
    // copies than there were publishes. It stops before the handles close:
    // closing a socket while answers to the resent copies still arrive
    // would run into nng's close race (see delete_race_test.cpp).
    long received = svc.stop();
    EXPECT_GT(received, long(kAsync + kSyncThreads * kSyncEach));
    for (Vantor *h : own)
        Vantor_delete(h);
    Vantor_delete(handle);
}

} // namespace
