/*
 * The constructor encodes one acknowledgement and listens; after that each worker is a loop driven
 * by nng's callbacks, in which on_event finishes one operation and starts the next, receive and
 * send by turns. Workers share reply_, which stays unchanged after construction, and the atomic
 * counter, so on_event takes no lock. start_workers and stop_workers edit workers_ unguarded and
 * must not overlap.
 */
#include "rep_server.h"

#include <cstdio>
#include <cstdlib>

#include <nng/protocol/reqrep0/rep.h>

#include "vantor.h"
#include "wire.h"

namespace vantor::bench
{

namespace
{

void must(int rv, const char *what)
{
    if (rv != 0) {
        std::fprintf(stderr, "%s: %s\n", what, nng_strerror(rv));
        std::abort();
    }
}

} // namespace

RepServer::RepServer(const char *url)
{
    void *body = nullptr;
    size_t size = 0;
    serialize_pubackmsg(true, &body, &size);
    if (body == nullptr)
        std::abort();
    auto *bytes = static_cast<uint8_t *>(body);
    reply_.assign(bytes, bytes + size);
    free(body);
    reply_.resize(size + wire::kTypeSize);
    wire::put_type(reply_.data() + size, wire::kTypePuback);

    must(nng_rep0_open(&sock_), "nng_rep0_open");
    must(nng_listen(sock_, url, nullptr, 0), "nng_listen");
}

RepServer::~RepServer()
{
    // Workers go first, so no callback still reads reply_ when the members are destroyed.
    stop_workers();
    nng_close(sock_);
}

void RepServer::start_workers(int n)
{
    for (int i = 0; i < n; i++) {
        auto *w = new Worker{this, NNG_CTX_INITIALIZER, nullptr, false};
        must(nng_aio_alloc(&w->aio, on_event, w), "nng_aio_alloc");
        must(nng_ctx_open(&w->ctx, sock_), "nng_ctx_open");
        workers_.push_back(w);
        // Last, because on_event can run on another thread at once and needs ctx and aio in place.
        nng_ctx_recv(w->ctx, w->aio);
    }
}

void RepServer::stop_workers()
{
    // Closing a context fails its pending operation; freeing the aio then
    // waits for that last run of on_event.
    for (auto *w : workers_)
        nng_ctx_close(w->ctx);
    for (auto *w : workers_) {
        nng_aio_free(w->aio);
        delete w;
    }
    workers_.clear();
}

void RepServer::on_event(void *arg)
{
    auto *w = static_cast<Worker *>(arg);
    int rv = nng_aio_result(w->aio);
    if (w->sending) {
        w->sending = false;
        if (rv != 0) {
            // A reply that could not be sent is still ours.
            nng_msg *unsent = nng_aio_get_msg(w->aio);
            nng_aio_set_msg(w->aio, nullptr);
            if (unsent != nullptr)
                nng_msg_free(unsent);
        }
    } else if (rv == 0) {
        nng_msg *msg = nng_aio_get_msg(w->aio);
        const auto &reply = w->server->reply_;
        nng_msg_clear(msg);
        if (nng_msg_append(msg, reply.data(), reply.size()) != 0) {
            nng_msg_free(msg);
        } else {
            nng_aio_set_msg(w->aio, msg);
            // Set before the send starts, since its completion may run on_event before
            // nng_ctx_send returns.
            w->sending = true;
            w->server->answered_.fetch_add(1, std::memory_order_relaxed);
            nng_ctx_send(w->ctx, w->aio);
            return;
        }
    }
    // Closing the context ends the loop here; after any other failure the worker receives again.
    if (rv == NNG_ECLOSED || rv == NNG_ECANCELED)
        return;
    nng_ctx_recv(w->ctx, w->aio);
}

} // namespace vantor::bench
