// The asynchronous publish: each started publish is a PublishJob with its
// own context and aio, driven by publish_job_advance, which runs once on the
// caller's thread and then each time the job's aio completes.
#include <cstdint>

#include "handle.h"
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

// Belongs to the library from its start to its final run; it holds no
// reference to the handle, only its own context and aio.
struct PublishJob {
    uint32_t state;
    nng_aio *aio;
    nng_ctx ctx;
    nng_msg *request; // owned by the job until the first run hands it to nng
    // The caller's callback, of the kind its entry point takes; at most one
    // is set.
    VantorPublishCallback callback;
    VantorPublishExCallback callback_ex;
    void *user_data;
};

void publish_job_advance(void *arg);

// The job ends inside its own aio's completion routine, where nng_aio_free
// (which waits for that routine to return) would deadlock: nng_aio_reap
// frees the aio on nng's reaper thread once the routine has returned.
void end_job(PublishJob *job)
{
    nng_ctx_close(job->ctx);
    nng_aio_reap(job->aio);
    nng_free(job, sizeof(*job));
}

// Stores the final state and completes the job's own aio, so that the
// final run happens on one of nng's threads like every other. Nothing of the
// job may be touched after this: the next run may already have begun.
void finish(PublishJob *job, uint32_t state)
{
    job->state = state;
    nng_aio_finish(job->aio, 0);
}

void call_back(const PublishJob *job, int result, unsigned ack_flags)
{
    if (job->callback != nullptr)
        job->callback(result, job->user_data);
    else if (job->callback_ex != nullptr)
        job->callback_ex(result, ack_flags, job->user_data);
}

void deliver(const PublishJob *job, int result, unsigned ack_flags)
{
    if (is_initialized())
        call_back(job, result, ack_flags);
}

void on_sent(PublishJob *job)
{
    int rv = nng_aio_result(job->aio);
    if (rv != 0) {
        VANTOR_WARN("%snng_ctx_send failed %d", rv);
        // A failed send leaves the request attached to the aio.
        nng_msg *request = nng_aio_get_msg(job->aio);
        if (request != nullptr) {
            nng_aio_set_msg(job->aio, nullptr);
            nng_msg_free(request);
        }
        finish(job, JOB_FAILED);
        return;
    }
    job->state = JOB_RECEIVING;
    nng_ctx_recv(job->ctx, job->aio);
}

void on_received(PublishJob *job)
{
    int rv = nng_aio_result(job->aio);
    if (rv != 0) {
        VANTOR_WARN("%snng_ctx_recv failed %d", rv);
        finish(job, JOB_FAILED);
        return;
    }
    nng_msg *reply = nng_aio_get_msg(job->aio);
    if (reply == nullptr) {
        VANTOR_WARN("%snng_aio_get_msg get null msg");
        finish(job, JOB_FAILED);
        return;
    }
    nng_aio_set_msg(job->aio, nullptr);

    int result = VANTOR_FAILED;
    unsigned ack_flags = 0;
    if (!async_reply(reply, &result, &ack_flags)) {
        nng_msg_free(reply);
        finish(job, JOB_FAILED);
        return;
    }
    deliver(job, result, ack_flags);
    nng_msg_free(reply);
    finish(job, JOB_DONE);
}

void publish_job_advance(void *arg)
{
    auto *job = static_cast<PublishJob *>(arg);
    switch (job->state) {
    case JOB_START:
        nng_aio_set_msg(job->aio, job->request);
        job->request = nullptr;
        job->state = JOB_SENDING;
        nng_ctx_send(job->ctx, job->aio);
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
        end_job(job);
        return;
    case JOB_DONE:
        end_job(job);
        return;
    default:
        VANTOR_WARN("%sSocket communication in a bad state");
        end_job(job);
        return;
    }
}

// Both entry points: starts the job that calls back whichever of callback
// and callback_ex is set.
int start_publish(Vantor *self, const char *topic, const void *payload,
                  size_t payload_len, int qos, bool retain,
                  VantorPublishCallback callback,
                  VantorPublishExCallback callback_ex, void *user_data,
                  char **error) noexcept
{
    nng_msg *request = nullptr;
    int result = prepare_publish(PublishKind::async, self, topic, payload,
                                 payload_len, qos, retain, &request, error);
    if (result != VANTOR_OK)
        return result;

    auto *job = static_cast<PublishJob *>(nng_alloc(sizeof(PublishJob)));
    if (job == nullptr) {
        nng_msg_free(request);
        VANTOR_WARN("%snng_alloc failed");
        set_error(error, "Preparation fails");
        return VANTOR_FAILED;
    }
    int rv = nng_aio_alloc(&job->aio, publish_job_advance, job);
    if (rv != 0) {
        nng_msg_free(request);
        nng_free(job, sizeof(*job));
        VANTOR_WARN("%snng_aio_alloc failed %d", rv);
        set_error(error, "Preparation fails");
        return VANTOR_FAILED;
    }
    rv = nng_ctx_open(&job->ctx, self->socket);
    if (rv != 0) {
        nng_msg_free(request);
        nng_aio_free(job->aio);
        nng_free(job, sizeof(*job));
        VANTOR_WARN("%snng_ctx_open failed %d", rv);
        set_error(error, "Preparation fails");
        return VANTOR_FAILED;
    }

    job->state = JOB_START;
    job->request = request;
    job->callback = callback;
    job->callback_ex = callback_ex;
    job->user_data = user_data;
    // The first run sends on this thread; from here on the job is nng's and
    // may already be gone when the call below returns.
    publish_job_advance(job);
    return VANTOR_OK;
}

} // namespace

extern "C" int Vantor_publish_async(Vantor *self, const char *topic,
                                    const void *payload, size_t payload_len,
                                    int qos, bool retain,
                                    VantorPublishCallback callback,
                                    void *user_data, char **error)
{
    return start_publish(self, topic, payload, payload_len, qos, retain,
                         callback, nullptr, user_data, error);
}

extern "C" int Vantor_publish_async_ex(Vantor *self, const char *topic,
                                       const void *payload, size_t payload_len,
                                       int qos, bool retain,
                                       VantorPublishExCallback callback,
                                       void *user_data, char **error)
{
    return start_publish(self, topic, payload, payload_len, qos, retain,
                         nullptr, callback, user_data, error);
}
