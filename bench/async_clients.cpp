#include "async_clients.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <malloc.h>

#include "raw_client.h"

namespace vantor::bench
{

namespace
{

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Counts one finished publish and starts the next. The claim comes first:
// once the last publish is counted, Pump::wait may return and whatever
// holds the pump may be gone, so after completed() the run is touched only
// with a claim in hand, which proves that a publish is still to come.
template <typename Run> void finish_and_go_on(Run *run, bool ok)
{
    bool more = run->counter().claim();
    run->counter().completed(ok);
    while (more) {
        if (run->start_one())
            return;
        // A start that fails counts as a failed publish.
        more = run->counter().claim();
        run->counter().completed(false);
    }
}

// Makes the first start, from the caller; false when nothing may start.
template <typename Run> bool start_first(Run *run)
{
    if (!run->counter().claim())
        return false;
    while (!run->start_one()) {
        bool more = run->counter().claim();
        run->counter().completed(false);
        if (!more)
            return false;
    }
    return true;
}

void on_library_result(int result, void *user_data)
{
    finish_and_go_on(static_cast<LibraryRun *>(user_data), result == VANTOR_OK);
}

// --- Raw, one context and aio per request ---

enum class RawStep { sending, receiving, ending };

// Owned by nng's threads from its send until its final completion.
struct RawJob {
    RawRun *run;
    nng_aio *aio;
    nng_ctx ctx;
    RawStep step;
    bool reuse;                // the aio goes back to the cache at the end
    Clock::time_point sent_at; // of a timed run only
};

void raw_job_event(void *arg);

// Ended jobs kept with their aios for later ones, process-wide since jobs
// outlive their runs. Each cell holds one job or none and is only ever
// exchanged whole, so taking and giving need no lock and suffer no ABA.
class JobCache
{
  public:
    RawJob *take()
    {
        for (auto &cell : cells_) {
            if (cell.load(std::memory_order_relaxed) == nullptr)
                continue;
            if (RawJob *job = cell.exchange(nullptr, std::memory_order_acquire))
                return job;
        }
        return nullptr;
    }

    bool give(RawJob *job)
    {
        for (auto &cell : cells_) {
            RawJob *empty = nullptr;
            if (cell.compare_exchange_strong(empty, job,
                                             std::memory_order_release,
                                             std::memory_order_relaxed))
                return true;
        }
        return false;
    }

  private:
    std::atomic<RawJob *> cells_[64] = {};
};

JobCache job_cache;

// Runs on nng's threads. The job ends inside its own completion, so its aio
// goes to nng's reaper rather than to nng_aio_free, which would wait for
// this very routine.
void raw_job_event(void *arg)
{
    auto *job = static_cast<RawJob *>(arg);
    int rv = nng_aio_result(job->aio);
    bool ok = false;
    switch (job->step) {
    case RawStep::sending:
        if (rv == 0) {
            if (job->run->timed())
                job->sent_at = Clock::now();
            job->run->note_sent();
            job->step = RawStep::receiving;
            nng_ctx_recv(job->ctx, job->aio);
            return;
        }
        if (nng_msg *unsent = nng_aio_get_msg(job->aio); unsent != nullptr)
            nng_msg_free(unsent);
        if (job->run->timed())
            job->run->note_unsent();
        break;
    case RawStep::receiving:
        if (rv == 0)
            ok = is_ack(nng_aio_get_msg(job->aio));
        // Noted before the count below, which may end the run.
        if (job->run->timed())
            job->run->note_reply(job->sent_at, rv == 0, ok);
        break;
    case RawStep::ending:
        break;
    }
    if (job->step != RawStep::ending) {
        nng_aio_set_msg(job->aio, nullptr);
        RawEnding ending = job->run->ending();
        job->reuse = ending == RawEnding::extra_hop_reused_aio;
        finish_and_go_on(job->run, ok);
        if (ending != RawEnding::at_once) {
            // The library's way: one more run of this routine, through
            // nng, before the job ends.
            job->step = RawStep::ending;
            nng_aio_finish(job->aio, 0);
            return;
        }
    }
    nng_ctx_close(job->ctx);
    if (job->reuse && job_cache.give(job))
        return;
    nng_aio_reap(job->aio);
    nng_free(job, sizeof(*job));
}

} // namespace

// --- The library ---

bool LibraryRun::start_one()
{
    return Vantor_publish_async(handle_, args_->topic, args_->payload.data(),
                                args_->payload.size(), args_->qos,
                                args_->retain, on_library_result, this,
                                nullptr) == VANTOR_OK;
}

void LibraryRun::start(int in_flight)
{
    t0_ = Clock::now();
    for (int i = 0; i < in_flight && start_first(this); i++) {
    }
}

RunResult LibraryRun::wait()
{
    pump_.wait();
    return {seconds_since(t0_), pump_.failures()};
}

RunResult run_library(Vantor *handle, const PublishArgs &args, int in_flight,
                      long total)
{
    LibraryRun run(handle, args, total);
    run.start(in_flight);
    return run.wait();
}

// --- Raw, one context and aio per request ---

bool RawRun::start_one()
{
    RawJob *job =
        ending_ == RawEnding::extra_hop_reused_aio ? job_cache.take() : nullptr;
    if (job == nullptr) {
        job = static_cast<RawJob *>(nng_alloc(sizeof(RawJob)));
        if (job == nullptr)
            return false;
        if (nng_aio_alloc(&job->aio, raw_job_event, job) != 0) {
            nng_free(job, sizeof(*job));
            return false;
        }
    }
    job->run = this;
    job->step = RawStep::sending;
    job->reuse = false;
    nng_msg *msg = message_of(*request_);
    if (msg == nullptr || nng_ctx_open(&job->ctx, sock_) != 0) {
        if (msg != nullptr)
            nng_msg_free(msg);
        nng_aio_free(job->aio);
        nng_free(job, sizeof(*job));
        if (timed_)
            note_unsent();
        return false;
    }
    nng_aio_set_msg(job->aio, msg);
    nng_ctx_send(job->ctx, job->aio);
    return true;
}

void RawRun::time_replies()
{
    timed_ = true;
    seconds_.assign(size_t(pump_.total()), 0.0);
}

void RawRun::note_reply(Clock::time_point sent_at, bool came, bool ok)
{
    if (!came) {
        never_came_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    long i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i < long(seconds_.size()))
        seconds_[size_t(i)] =
            std::chrono::duration<double>(Clock::now() - sent_at).count();
    if (!ok)
        refused_.fetch_add(1, std::memory_order_relaxed);
}

ReplyTimes RawRun::reply_times() const
{
    ReplyTimes t;
    long n = std::min(next_.load(), long(seconds_.size()));
    t.seconds.assign(seconds_.begin(), seconds_.begin() + n);
    t.never_came = never_came_.load();
    t.unsent = unsent_.load();
    t.refused = refused_.load();
    return t;
}

size_t raw_job_record_bytes()
{
    void *p = nng_alloc(sizeof(RawJob));
    size_t usable = p != nullptr ? malloc_usable_size(p) : 0;
    nng_free(p, sizeof(RawJob));
    return usable;
}

void RawRun::start(int in_flight)
{
    t0_ = Clock::now();
    for (int i = 0; i < in_flight && start_first(this); i++) {
    }
}

RunResult RawRun::wait()
{
    pump_.wait();
    return {seconds_since(t0_), pump_.failures()};
}

RunResult run_raw_per_request(nng_socket sock,
                              const std::vector<uint8_t> &request,
                              int in_flight, long total, RawEnding ending)
{
    RawRun run(sock, request, ending, total);
    run.start(in_flight);
    return run.wait();
}

// --- Raw, a pool of contexts ---

// One context and aio, cycled: each completion sends the next request on
// the same pair.
struct RawPool::Slot {
    nng_ctx ctx;
    nng_aio *aio;
    bool receiving;
    const std::vector<uint8_t> *request;
    Pump *pump;

    Pump &counter()
    {
        return *pump;
    }

    bool start_one()
    {
        nng_msg *msg = message_of(*request);
        if (msg == nullptr)
            return false;
        receiving = false;
        nng_aio_set_msg(aio, msg);
        nng_ctx_send(ctx, aio);
        return true;
    }

    static void on_event(void *arg)
    {
        auto *slot = static_cast<Slot *>(arg);
        int rv = nng_aio_result(slot->aio);
        bool ok = false;
        if (!slot->receiving) {
            if (rv == 0) {
                slot->receiving = true;
                nng_ctx_recv(slot->ctx, slot->aio);
                return;
            }
            nng_msg *unsent = nng_aio_get_msg(slot->aio);
            if (unsent != nullptr)
                nng_msg_free(unsent);
        } else if (rv == 0) {
            ok = is_ack(nng_aio_get_msg(slot->aio));
        }
        nng_aio_set_msg(slot->aio, nullptr);
        finish_and_go_on(slot, ok);
    }
};

RawPool::RawPool(nng_socket sock, int size)
{
    for (int i = 0; i < size; i++) {
        auto *slot =
            new Slot{NNG_CTX_INITIALIZER, nullptr, false, nullptr, nullptr};
        if (nng_aio_alloc(&slot->aio, Slot::on_event, slot) != 0 ||
            nng_ctx_open(&slot->ctx, sock) != 0) {
            std::fprintf(stderr, "cannot make a pool of %d contexts\n", size);
            std::abort();
        }
        slots_.push_back(slot);
    }
}

RawPool::~RawPool()
{
    for (auto *slot : slots_) {
        nng_aio_free(slot->aio);
        nng_ctx_close(slot->ctx);
        delete slot;
    }
}

RunResult RawPool::run(const std::vector<uint8_t> &request, long total)
{
    Pump pump(total);
    for (auto *slot : slots_) {
        slot->request = &request;
        slot->pump = &pump;
    }
    auto t0 = Clock::now();
    for (auto *slot : slots_) {
        if (!start_first(slot))
            break;
    }
    pump.wait();
    double seconds = seconds_since(t0);
    // A slot may still be inside its last completion, just past the count
    // that woke us; the slots are reused, so let it leave first.
    for (auto *slot : slots_)
        nng_aio_wait(slot->aio);
    return {seconds, pump.failures()};
}

} // namespace vantor::bench
