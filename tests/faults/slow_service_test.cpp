// A service that answers every request only after 1200 ms, beyond the
// client's 1000 ms resend time, under load from several handles at once:
// requests are resent while callers wait, the service answers every copy,
// and still each caller gets exactly one outcome, the first answer.
#include <gtest/gtest.h>

#include <glib.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "service_process.h"
#include "support/fake_service.h"
#include "support/outcomes.h"
#include "vantor.h"

namespace
{

// Exchanges of a plain REQ socket whose completions all wait at a gate, so
// that while it is shut the process reads nothing more from the socket:
// nng's threads are all held in them, as a caller's slow callbacks hold
// them in the library.
class Gated
{
  public:
    struct Exchange {
        Gated *gated;
        nng_ctx ctx;
        nng_aio *aio;
        bool sent;
        int result;
    };

    Gated(nng_socket sock, size_t n) : exchanges_(n)
    {
        for (Exchange &x : exchanges_) {
            x = {this, NNG_CTX_INITIALIZER, nullptr, false, -1};
            if (nng_ctx_open(&x.ctx, sock) != 0 ||
                nng_aio_alloc(&x.aio, advance, &x) != 0)
                throw std::runtime_error("no context");
        }
    }

    ~Gated()
    {
        open();
        for (Exchange &x : exchanges_) {
            nng_ctx_close(x.ctx);
            nng_aio_free(x.aio);
        }
    }

    void start()
    {
        for (Exchange &x : exchanges_) {
            nng_msg *msg = nullptr;
            nng_msg_alloc(&msg, 0);
            nng_msg_append(msg, "x", 1);
            nng_aio_set_msg(x.aio, msg);
            nng_aio_set_timeout(x.aio, 5000);
            nng_ctx_send(x.ctx, x.aio);
        }
    }

    void open()
    {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

    // The result of each exchange, once all are over (within limit).
    std::vector<int> results(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, limit,
                     [this] { return done_ == exchanges_.size(); });
        std::vector<int> out;
        for (const Exchange &x : exchanges_)
            out.push_back(x.result);
        return out;
    }

  private:
    static void advance(void *arg)
    {
        auto *x = static_cast<Exchange *>(arg);
        int rv = nng_aio_result(x->aio);
        if (!x->sent && rv == 0) {
            x->sent = true;
            nng_ctx_recv(x->ctx, x->aio);
            return;
        }
        // The reply, or the request a failed send left behind.
        if (rv == 0 || !x->sent)
            nng_msg_free(nng_aio_get_msg(x->aio));
        nng_aio_set_msg(x->aio, nullptr);
        Gated *g = x->gated;
        std::unique_lock<std::mutex> lock(g->mu_);
        g->cv_.wait(lock, [g] { return g->open_; });
        x->result = rv;
        g->done_++;
        g->cv_.notify_all();
    }

    std::vector<Exchange> exchanges_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    size_t done_ = 0;
};

// ResendsHappenAndEveryCallerGetsOneOutcome counts on every answer of the
// service reaching its client, however slowly the client reads, as the
// real service's do. Here nothing is resent, so an answer lost on the way
// is never made up for, and the client reads nothing until long after the
// service has answered every request.
TEST(SlowService, EveryAnswerWaitsForAClientThatReadsSlowly)
{
    ServiceProcess svc({"--delay-ms", "200"});
    ASSERT_TRUE(svc.ready());
    nng_socket sock;
    ASSERT_EQ(0, nng_req0_open(&sock));
    ASSERT_EQ(0, nng_socket_set_ms(sock, NNG_OPT_REQ_RESENDTIME,
                                   NNG_DURATION_INFINITE));
    ASSERT_EQ(0, nng_dial(sock, kServiceUrl, nullptr, 0));

    constexpr size_t kRequests = 2000;
    {
        Gated gated(sock, kRequests);
        gated.start();
        g_usleep(1000 * 1000);
        gated.open();
        std::vector<int> results = gated.results(std::chrono::seconds(10));
        size_t answered = 0;
        for (int rv : results)
            answered += rv == 0;
        EXPECT_EQ(kRequests, answered);
        EXPECT_EQ(long(kRequests), svc.stop());
    }
    nng_close(sock);
}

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
