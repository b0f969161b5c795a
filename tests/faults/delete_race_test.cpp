// Vantor_delete while thousands of asynchronous publishes complete on
// nng's threads. The library clears `initialized` before it closes the
// socket, so a job that the close cuts off calls no callback, whichever
// step it was at; a callback already under way may still be running when
// Vantor_delete returns. Nothing may crash, race, leak or hang on the way.
//
// nng 1.5 can hang in nng_close when the socket's connection is busy as it
// closes: a receive the close cancels is sometimes never completed. Here
// that happens about one run in three, and Vantor_delete must return all
// the same, within its bound; the test fails with a message rather than at
// ctest's timeout should it not.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "service_process.h"
#include "vantor.h"

namespace
{

#if defined(__SANITIZE_ADDRESS__)
void lsan_disable()
{
    __lsan_disable();
}
void lsan_enable()
{
    __lsan_enable();
}
#else
void lsan_disable() {}
void lsan_enable() {}
#endif

constexpr int kJobs = 5000;

// What one case's callbacks saw. Each case has a record of its own: a
// late callback of an earlier case must not count in a later one.
struct Record {
    std::mutex mu;
    std::vector<std::pair<int, int>> seen; // (job, result)
    std::atomic<int> count{0};
    std::atomic<bool> deleted{false};
    std::atomic<int> after_delete{0}; // callbacks entered after it returned
};

// A publish's user_data: its case's record and its number.
struct Job {
    Record *record;
    int id;
};

// One record and its jobs per case. Callbacks may outlive the case by a
// moment, so these live as long as the process: never freed, and never
// moved (a deque keeps its elements in place as it grows).
struct CaseState {
    Record record;
    Job jobs[kJobs];
};
std::deque<CaseState> *const case_states = new std::deque<CaseState>;

void on_outcome(int result, void *user_data)
{
    const Job *job = static_cast<const Job *>(user_data);
    Record *record = job->record;
    if (record->deleted.load())
        record->after_delete++;
    std::lock_guard<std::mutex> lock(record->mu);
    record->seen.emplace_back(job->id, result);
    record->count++;
}

// Runs Vantor_delete, and gives up on the process when it does not return.
void delete_or_die(Vantor *handle)
{
    std::promise<void> returned;
    std::thread closer([&] {
        Vantor_delete(handle);
        returned.set_value();
    });
    if (returned.get_future().wait_for(std::chrono::seconds(10)) !=
        std::future_status::ready) {
        std::fprintf(stderr, "Vantor_delete has not returned after 10 s\n");
        _exit(1);
    }
    closer.join();
}

// The delete comes after this many outcomes: at once, early, mid-way and
// near the end of the burst.
class DeleteRace : public testing::TestWithParam<int>
{
};

TEST_P(DeleteRace, CutOffJobsStaySilent)
{
    CaseState &state = case_states->emplace_back();
    Record *record = &state.record;
    ServiceProcess svc;
    ASSERT_TRUE(svc.ready());
    Vantor *handle = Vantor_new();
    ASSERT_EQ(VANTOR_OK, Vantor_init(handle, nullptr));
    // A request handed to nng is nng's to free. When the close races its
    // resend, nng 1.5.2 sometimes drops the resend's completion and with
    // it the last reference to the request (or never finishes the close,
    // see above), so the leak checker does not count these requests. The
    // library's own releases are checked by the other asynchronous tests.
    lsan_disable();
    for (int i = 0; i < kJobs; i++) {
        state.jobs[i] = {record, i};
        int rc = Vantor_publish_async(handle, "a/b", "x", 1, 1, false,
                                      on_outcome, &state.jobs[i], nullptr);
        if (rc != VANTOR_OK) {
            lsan_enable();
            FAIL() << "publish " << i << ": " << rc;
        }
    }
    lsan_enable();

    const int delete_after = GetParam();
    auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (record->count.load() < delete_after &&
           std::chrono::steady_clock::now() < by)
        g_usleep(100);
    ASSERT_GE(record->count.load(), delete_after);
    delete_or_die(handle);
    record->deleted = true;

    // Every job cut off by the close ends within moments; give any
    // callback that should not come the time to show itself.
    g_usleep(500 * 1000);
    std::lock_guard<std::mutex> lock(record->mu);
    std::set<int> distinct;
    for (auto [id, result] : record->seen) {
        // The service acknowledges everything: any other result could only
        // come from a job the close cut off.
        EXPECT_EQ(VANTOR_OK, result) << "job " << id;
        distinct.insert(id);
    }
    EXPECT_EQ(record->seen.size(), distinct.size()) << "a job called twice";
    EXPECT_LE(record->seen.size(), size_t(kJobs));
    // Only a callback whose job read the flag just before Vantor_delete
    // cleared it can begin afterwards: at most a handful, one per nng
    // thread, never the remaining jobs.
    EXPECT_LT(record->after_delete.load(), 64);
    RecordProperty("outcomes", int(record->seen.size()));
    RecordProperty("after_delete", record->after_delete.load());
}

INSTANTIATE_TEST_SUITE_P(Faults, DeleteRace,
                         testing::Values(0, 1, kJobs / 4, kJobs / 2,
                                         kJobs - 100));

} // namespace
