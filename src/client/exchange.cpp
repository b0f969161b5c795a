#include "exchange.h"

#include <chrono>

#include "envelope.h"
#include "flights.h"

namespace vantor::client
{

Outcome empty_request(uint16_t type, Msg *out) noexcept
{
    Msg request;
    int rv = nng_msg_alloc(request.out(), 0);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Preparation fails",
                                "nng_msg_alloc failed: %d", rv);
    rv = wire::append_type(request.get(), type);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Preparation fails",
                                "nng_msg_append type failed: %d", rv);
    *out = std::move(request);
    return Outcome();
}

Outcome exchange(Vantor *self, Msg request, Request kind,
                 ReplyData *data) noexcept
{
    auto start = std::chrono::steady_clock::now();
    int rv = nng_sendmsg(self->socket, request.get(), 0);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Sending fails",
                                "nng_sendmsg failed: %d", rv);
    request.release(); // nng's now
    data->sent = true;

    // nng resends the request every second while this waits; the first
    // reply to arrive is the one taken. Should the wait end without one,
    // or outlast a resend, a reply may still come after it: the socket's
    // close has to know (socket_close.cpp).
    Msg reply;
    rv = nng_recvmsg(self->socket, reply.out(), 0);
    if (rv != 0 || std::chrono::steady_clock::now() - start >=
                       std::chrono::milliseconds(kResendTimeMs))
        self->flights->note_reply_may_follow();
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Receiving fails",
                                "nng_recvmsg failed: %d", rv);
    if (!reply)
        return Outcome::failure(VANTOR_FAILED, "Bad reply", "msg_recv is NULL");
    return read_reply(reply.get(), kind, data);
}

} // namespace vantor::client
