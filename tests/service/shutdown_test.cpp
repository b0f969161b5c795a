// SIGTERM while publications wait for the broker.
#include <csignal>

#include <gtest/gtest.h>

#include "fixture.h"

namespace vt
{
namespace
{

class VantordShutdown : public ServiceTest
{
};

TEST_F(VantordShutdown, SigtermAnswersEveryPublicationInFlightAndExits0)
{
    start();
    Client client;
    constexpr int kJobs = 20;
    struct Job {
        nng_ctx ctx;
        nng_aio *aio;
    };
    std::vector<Job> jobs(kJobs);

    broker->pause();
    for (int i = 0; i < kJobs; i++) {
        Job &j = jobs[size_t(i)];
        ASSERT_EQ(nng_ctx_open(&j.ctx, client.socket()), 0);
        ASSERT_EQ(nng_aio_alloc(&j.aio, nullptr, nullptr), 0);
        Bytes m =
            frame(pubmsg("bye/" + std::to_string(i), {'b'}, 1 + i % 2, false),
                  kPublish);
        nng_msg *msg = nullptr;
        ASSERT_EQ(nng_msg_alloc(&msg, 0), 0);
        nng_msg_append(msg, m.data(), m.size());
        nng_aio_set_msg(j.aio, msg);
        nng_ctx_send(j.ctx, j.aio);
        nng_aio_wait(j.aio);
        ASSERT_EQ(nng_aio_result(j.aio), 0);
        nng_aio_set_timeout(j.aio, 10000);
        nng_ctx_recv(j.ctx, j.aio);
    }
    // Answered after every publication before it on this connection has
    // been read.
    ASSERT_EQ(client.status().type, kStatus);

    service->child().signal(SIGTERM);
    int answered = 0;
    for (Job &j : jobs) {
        nng_aio_wait(j.aio);
        EXPECT_EQ(nng_aio_result(j.aio), 0);
        if (nng_aio_result(j.aio) == 0) {
            Reply r = decode_msg(nng_aio_get_msg(j.aio));
            // The broker never confirms, so each is answered as
            // unconfirmed.
            EXPECT_EQ(r.type, kError);
            EXPECT_EQ(r.code, 3) << r.text;
            answered++;
        }
        nng_aio_free(j.aio);
        nng_ctx_close(j.ctx);
    }
    EXPECT_EQ(answered, kJobs) << service->log();
    EXPECT_EQ(service->stop(), 0) << service->log();
    service.reset();
    broker->resume();
}

} // namespace
} // namespace vt
