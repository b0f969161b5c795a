// The service dies with SIGKILL while callers wait for it: each caller gets
// exactly one failure, nothing is left behind, and once a service listens
// again the same handle publishes through it, because nng's dialer keeps
// reconnecting on its own.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "service_process.h"
#include "support/outcomes.h"
#include "vantor.h"

namespace
{

using std::chrono::milliseconds;
using std::chrono::seconds;

// The client's receive timeout, after which every waiting caller has its
// outcome; the bounds below leave generous room beyond it.
constexpr seconds kOutcomeBound{20};

class ServiceKilled : public testing::Test
{
  protected:
    void SetUp() override
    {
        svc_ = std::make_unique<ServiceProcess>(
            std::vector<std::string>{"--silent"});
        ASSERT_TRUE(svc_->ready());
        handle_ = Vantor_new();
        ASSERT_EQ(VANTOR_OK, Vantor_init(handle_, nullptr));
    }
    void TearDown() override
    {
        Vantor_delete(handle_);
    }

    // Starts a new service that acknowledges everything and waits until
    // the handle publishes through it again: the first publish may still
    // race the dialer's reconnection and fail to send in time.
    void restart_and_publish()
    {
        svc_ = std::make_unique<ServiceProcess>();
        ASSERT_TRUE(svc_->ready());
        auto by = std::chrono::steady_clock::now() + kOutcomeBound;
        int rc = VANTOR_FAILED;
        while (rc != VANTOR_OK && std::chrono::steady_clock::now() < by) {
            char *error = nullptr;
            rc = Vantor_publish(handle_, "a/b", "x", 1, 1, false, &error);
            g_free(error);
        }
        EXPECT_EQ(VANTOR_OK, rc);
    }

    std::unique_ptr<ServiceProcess> svc_;
    Vantor *handle_ = nullptr;
};

TEST_F(ServiceKilled, WhileASynchronousPublishWaits)
{
    int rc = -1;
    char *error = nullptr;
    std::thread caller(
        [&] { rc = Vantor_publish(handle_, "a/b", "x", 1, 1, false, &error); });
    ASSERT_TRUE(svc_->wait_line("received"));
    svc_->kill();
    caller.join();

    // The request stays queued for a reconnection that does not come in
    // time, so the wait ends at the receive timeout.
    EXPECT_EQ(VANTOR_FAILED, rc);
    EXPECT_STREQ("Receiving fails", error);
    g_free(error);

    restart_and_publish();
}

TEST_F(ServiceKilled, WhileThousandsOfAsynchronousPublishesAreInFlight)
{
    constexpr int kJobs = 5000;
    Outcomes outcomes;
    std::vector<Outcomes::Tag> tags(kJobs);
    int next_id = 0;
    for (Outcomes::Tag &tag : tags) {
        tag = {&outcomes, next_id++};
        ASSERT_EQ(VANTOR_OK,
                  Vantor_publish_async(handle_, "a/b", "x", 1, 1, false,
                                       Outcomes::callback, &tag, nullptr));
    }
    ASSERT_TRUE(svc_->wait_line("received"));
    svc_->kill();

    ASSERT_TRUE(outcomes.wait_for(kJobs, kOutcomeBound));
    // Room for a second outcome of any job to show up.
    g_usleep(200 * 1000);
    auto seen = outcomes.seen();
    ASSERT_EQ(size_t(kJobs), seen.size());
    std::set<int> ids;
    for (auto [id, result] : seen) {
        EXPECT_EQ(VANTOR_FAILED, result) << "job " << id;
        ids.insert(id);
    }
    EXPECT_EQ(size_t(kJobs), ids.size());

    // The same handle also starts asynchronous publishes that succeed.
    restart_and_publish();
    Outcomes again;
    Outcomes::Tag tag{&again, 1};
    ASSERT_EQ(VANTOR_OK,
              Vantor_publish_async(handle_, "a/b", "x", 1, 1, false,
                                   Outcomes::callback, &tag, nullptr));
    ASSERT_TRUE(again.wait_for(1, kOutcomeBound));
    EXPECT_EQ(VANTOR_OK, again.seen()[0].second);
}

} // namespace
