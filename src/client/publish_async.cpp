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
#include "send.h"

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
    // Vantor_send_async's: called exactly once, whatever `initialized`
    // says, with the words of the outcome; nothing of such a job logs.
    VantorOutcomeCallback outcome_callback = nullptr;
    bool owns_outcome = false;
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

// A Vantor_send_async outcome, with its text (owned, freed here).
void call_back_outcome(PublishJob *job, const VantorOutcome &outcome,
                       char *owned)
{
    in_callback = job;
    if (job->outcome_callback != nullptr)
        job->outcome_callback(&outcome, job->user_data);
    in_callback = nullptr;
    g_free(owned);
}

// An exchange of a Vantor_send_async job that failed at step with nng's
// error rv: told, and the job's final run follows.
void tell_failed_step(PublishJob *job, bool sending, int rv)
{
    bool deleted = job->node.cut_by_delete;
    exchange_over(job, true);
    VantorOutcome outcome;
    char *owned = nullptr;
    // A request that nng never took cannot have reached the service.
    unsigned flags = sending ? unsigned{VANTOR_NOT_PUBLISHED} : 0u;
    if (deleted)
        tell_failure("Vantor_delete",
                     sending ? "the handle was deleted before the request "
                               "was sent"
                             : "the handle was deleted before the service "
                               "answered",
                     flags, &outcome, &owned);
    else
        tell_failure(sending ? "Sending fails" : "Receiving fails",
                     nng_strerror(rv), flags, &outcome, &owned);
    call_back_outcome(job, outcome, owned);
    finish(job, JOB_DONE);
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
        // A failed send leaves the request attached to the aio.
        Msg unsent(nng_aio_get_msg(job->aio));
        nng_aio_set_msg(job->aio, nullptr);
        if (job->owns_outcome) {
            tell_failed_step(job, true, rv);
            return;
        }
        VANTOR_WARN("%snng_ctx_send failed %d", rv);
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
    if (rv != 0 && job->owns_outcome) {
        tell_failed_step(job, false, rv);
        return;
    }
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
    if (job->owns_outcome) {
        ReplyData data;
        VantorOutcome outcome;
        char *owned = nullptr;
        if (!reply)
            tell_failure("Bad reply", "nng_aio_get_msg gave no message", 0,
                         &outcome, &owned);
        else
            tell(read_reply(reply.get(), Request::send, &data), data, false,
                 &outcome, &owned);
        reply.reset();
        call_back_outcome(job, outcome, owned);
        finish(job, JOB_DONE);
        return;
    }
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

// Starts the job of request, which the caller's settings of it complete
// (its callback and user data) before it runs.
template <typename Settle>
Outcome start_job(Vantor *self, Msg request, Settle &&settle) noexcept
{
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
    settle(job);
    job->started = std::chrono::steady_clock::now();
    job->flights = self->flights;
    job->flights->track(&job->node);
    // The first run sends on this thread; from here on the job is nng's and
    // may already be gone when the call below returns.
    publish_job_advance(job);
    return Outcome();
}

// Both older entry points: starts the job that calls back whichever of
// callback and callback_ex is set.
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
    return start_job(self, std::move(request), [&](PublishJob *job) {
        job->callback = callback;
        job->callback_ex = callback_ex;
        job->user_data = user_data;
    });
}

Outcome send_async(Vantor *self, const VantorMessage *msg,
                   VantorOutcomeCallback callback, void *user_data) noexcept
{
    Msg request;
    Outcome prepared = prepare_send(PublishKind::async, self, msg, &request);
    if (!prepared.ok())
        return prepared;
    return start_job(self, std::move(request), [&](PublishJob *job) {
        job->outcome_callback = callback;
        job->owns_outcome = true;
        job->user_data = user_data;
    });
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

extern "C" int Vantor_send_async(Vantor *self, const VantorMessage *msg,
                                 VantorOutcomeCallback callback,
                                 void *user_data, char **error)
{
    Outcome started = send_async(self, msg, callback, user_data);
    if (started.ok())
        return VANTOR_OK;
    // As the outcome would word it, and logged nowhere.
    if (error != nullptr)
        *error = started.line()[0] != '\0'
                     ? g_strdup_printf("%s: %s", started.text(), started.line())
                     : g_strdup(started.text());
    return started.result();
}
