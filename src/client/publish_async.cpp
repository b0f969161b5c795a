// The asynchronous publish: each started publish is a PublishJob with its
// own context and aio, driven by publish_job_advance, which runs once on the
// caller's thread and then each time the job's aio completes.
#include <chrono>
#include <cstdint>
#include <new>

#include "envelope.h"
#include "flights.h"
#include "handle.h"
#include "msg.h"
#include "publish_request.h"
#include "replies.h"
#include "report.h"

using namespace vantor::client;

namespace
{

enum : uint32_t {
    JOB_START = 0,     // about to attach the request and send it
    JOB_SENDING = 1,   // the send has completed
    JOB_RECEIVING = 2, // the receive has completed
    JOB_FAILED = 3,    // final run after a failure of the exchange
    JOB_DONE = 4,      // final run after an outcome was delivered
};

// Belongs to the library from its start to its final run. It holds no
// reference to the handle, only its own context and aio, and, until its
// exchange is over, one to the handle's Flights, whose list it is on.
struct PublishJob {
    Flights::Node node; // with the job's context
    uint32_t state = JOB_START;
    nng_aio *aio = nullptr;
    Msg request; // the job's until the first run hands it to nng
    Flights *flights = nullptr;
    std::chrono::steady_clock::time_point started;
    // The caller's callback, of the kind its entry point takes; at most one
    // is set.
    VantorPublishCallback callback = nullptr;
    VantorPublishExCallback callback_ex = nullptr;
    void *user_data = nullptr;
    Vantor *deleted = nullptr; // by the callback, chained by next_deleted
};

// The job whose callback this thread is running.
thread_local PublishJob *in_callback = nullptr;

void publish_job_advance(void *arg);

// Releases a job however far it was built. The last run of a job happens
// inside its own aio's completion routine, where nng_aio_free (which waits
// for that routine to return) would deadlock: nng_aio_reap frees the aio on
// nng's reaper thread once the routine has returned.
void destroy_job(PublishJob *job) noexcept
{
    if (job->node.ctx.id != 0)
        nng_ctx_close(job->node.ctx);
    if (job->aio != nullptr)
        nng_aio_reap(job->aio);
    job->~PublishJob();
    nng_free(job, sizeof(*job));
}

// The exchange is over, answered or not: the handle's socket no longer
// waits for it (see Flights::untrack).
void exchange_over(PublishJob *job, bool reply_may_follow)
{
    job->flights->untrack(&job->node, reply_may_follow);
    job->flights = nullptr;
}

// Stores the final state and completes the job's own aio, so that the
// final run happens on one of nng's threads like every other. Nothing of the
// job may be touched after this: the next run may already have begun.
void finish(PublishJob *job, uint32_t state)
{
    job->state = state;
    nng_aio_finish(job->aio, 0);
}

void call_back(PublishJob *job, int result, unsigned ack_flags)
{
    in_callback = job;
    if (job->callback != nullptr)
        job->callback(result, job->user_data);
    else if (job->callback_ex != nullptr)
        job->callback_ex(result, ack_flags, job->user_data);
    in_callback = nullptr;
}

void deliver(PublishJob *job, int result, unsigned ack_flags)
{
    if (is_initialized())
        call_back(job, result, ack_flags);
}

// The final run is a task of the job's own aio, never inside a pipe's
// receive: the handles its callback deleted can be closed here.
void destroy_deleted(PublishJob *job)
{
    while (Vantor *h = job->deleted) {
        job->deleted = h->next_deleted;
        destroy_handle(h);
    }
}

void on_sent(PublishJob *job)
{
    int rv = nng_aio_result(job->aio);
    if (rv != 0) {
        VANTOR_WARN("%snng_ctx_send failed %d", rv);
        // A failed send leaves the request attached to the aio.
        Msg unsent(nng_aio_get_msg(job->aio));
        nng_aio_set_msg(job->aio, nullptr);
        exchange_over(job, true);
        finish(job, JOB_FAILED);
        return;
    }
    job->state = JOB_RECEIVING;
    nng_ctx_recv(job->node.ctx, job->aio);
}

void on_received(PublishJob *job)
{
    int rv = nng_aio_result(job->aio);
    if (rv != 0) {
        VANTOR_WARN("%snng_ctx_recv failed %d", rv);
        exchange_over(job, true);
        finish(job, JOB_FAILED);
        return;
    }
    Msg reply(nng_aio_get_msg(job->aio));
    nng_aio_set_msg(job->aio, nullptr);
    // Over before the callback runs, so that a Vantor_delete from it does
    // not wait for its own publish. One that outlasted nng's resend may be
    // answered twice.
    exchange_over(job, std::chrono::steady_clock::now() - job->started >=
                           std::chrono::milliseconds(kResendTimeMs));
    if (!reply) {
        VANTOR_WARN("%snng_aio_get_msg get null msg");
        finish(job, JOB_FAILED);
        return;
    }

    ReplyData data;
    int result =
        read_reply(reply.get(), Request::publish_async, &data).report(nullptr);
    reply.reset();
    if (result == VANTOR_FAILED) {
        finish(job, JOB_FAILED);
        return;
    }
    deliver(job, result, data.ack_flags);
    finish(job, JOB_DONE);
}

void publish_job_advance(void *arg)
{
    auto *job = static_cast<PublishJob *>(arg);
    switch (job->state) {
    case JOB_START:
        nng_aio_set_msg(job->aio, job->request.release());
        job->state = JOB_SENDING;
        nng_ctx_send(job->node.ctx, job->aio);
        return;
    case JOB_SENDING:
        on_sent(job);
        return;
    case JOB_RECEIVING:
        on_received(job);
        return;
    case JOB_FAILED:
        if (is_initialized()) {
            VANTOR_WARN("%sSocket communication error");
            call_back(job, VANTOR_FAILED, 0);
        }
        destroy_deleted(job);
        destroy_job(job);
        return;
    case JOB_DONE:
        destroy_deleted(job);
        destroy_job(job);
        return;
    default:
        VANTOR_WARN("%sSocket communication in a bad state");
        destroy_job(job);
        return;
    }
}

// The job's aio and context; on failure the job is left for destroy_job.
Outcome build_job(PublishJob *job, Vantor *self) noexcept
{
    int rv = nng_aio_alloc(&job->aio, publish_job_advance, job);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Preparation fails",
                                "nng_aio_alloc failed %d", rv);
    rv = nng_ctx_open(&job->node.ctx, self->socket);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Preparation fails",
                                "nng_ctx_open failed %d", rv);
    return Outcome();
}

// Both entry points: starts the job that calls back whichever of callback
// and callback_ex is set.
Outcome publish_async(Vantor *self, const char *topic, const void *payload,
                      size_t payload_len, int qos, bool retain,
                      VantorPublishCallback callback,
                      VantorPublishExCallback callback_ex,
                      void *user_data) noexcept
{
    Msg request;
    Outcome prepared = prepare_publish(PublishKind::async, self, topic, payload,
                                       payload_len, qos, retain, &request);
    if (!prepared.ok())
        return prepared;

    void *mem = nng_alloc(sizeof(PublishJob));
    if (mem == nullptr)
        return Outcome::failure(VANTOR_FAILED, "Preparation fails",
                                "nng_alloc failed");
    auto *job = new (mem) PublishJob;
    Outcome built = build_job(job, self);
    if (!built.ok()) {
        destroy_job(job);
        return built;
    }
    job->request = std::move(request);
    job->callback = callback;
    job->callback_ex = callback_ex;
    job->user_data = user_data;
    job->started = std::chrono::steady_clock::now();
    job->flights = self->flights;
    job->flights->track(&job->node);
    // The first run sends on this thread; from here on the job is nng's and
    // may already be gone when the call below returns.
    publish_job_advance(job);
    return Outcome();
}

} // namespace

namespace vantor::client
{

bool defer_while_in_callback(Vantor *self) noexcept
{
    PublishJob *job = in_callback;
    if (job == nullptr)
        return false;
    self->next_deleted = job->deleted;
    job->deleted = self;
    return true;
}

} // namespace vantor::client

extern "C" int Vantor_publish_async(Vantor *self, const char *topic,
                                    const void *payload, size_t payload_len,
                                    int qos, bool retain,
                                    VantorPublishCallback callback,
                                    void *user_data, char **error)
{
    return publish_async(self, topic, payload, payload_len, qos, retain,
                         callback, nullptr, user_data)
        .report(error);
}

extern "C" int Vantor_publish_async_ex(Vantor *self, const char *topic,
                                       const void *payload, size_t payload_len,
                                       int qos, bool retain,
                                       VantorPublishExCallback callback,
                                       void *user_data, char **error)
{
    return publish_async(self, topic, payload, payload_len, qos, retain,
                         nullptr, callback, user_data)
        .report(error);
}
