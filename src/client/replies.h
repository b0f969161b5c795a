// What a reply from the service means: the one reader of every reply, for
// every request the library sends, so that they read the same bytes alike.
#ifndef VANTOR_CLIENT_REPLIES_H
#define VANTOR_CLIENT_REPLIES_H

#include <nng/nng.h>

#include "report.h"
#include "vantor.h"

namespace vantor::client
{

// The request a reply answers. The publishes read the same replies and
// differ only in the warning for an error reply, in that the older
// asynchronous one has no use for the service's text, and in that only
// `send` (Vantor_send, Vantor_send_async) reads the flags its outcome
// reports.
enum class Request {
    publish,
    publish_async,
    status,
    stats,
    send,
    dead_letters
};

// What the reply carried, filled only when the outcome is VANTOR_OK (and
// `ack` also for a refusal).
struct ReplyData {
    bool ack = false;       // publishes: the acknowledgement's flag
    unsigned ack_flags = 0; // publishes: VANTOR_ACK_STORED, with VANTOR_OK only
    VantorStatus status{};  // status: the service's flags
    char *stats = nullptr;  // stats, dead_letters: a GLib copy of the text
    // send only: the error reply's code and not_published (filled with the
    // outcome of an error reply), the acknowledgement's properties_dropped.
    int service_code = 0;
    bool not_published = false;
    bool properties_dropped = false;
    // Set by a synchronous exchange once nng took the request: before,
    // nothing of it can have reached the service.
    bool sent = false;
};

// Takes reply apart: its type trailer, then its body, verified at the
// message's length before it is read. The outcome's result is VANTOR_OK,
// VANTOR_FAILED for a reply that does not decode or has no type (for an
// asynchronous publish: a failed exchange), 2 to 5 for an error reply
// (with the service's text), VANTOR_REJECTED for a refusal (silent) or a
// reply of another type ("Bad reply"). The reply stays the caller's.
Outcome read_reply(nng_msg *reply, Request request, ReplyData *data) noexcept;

} // namespace vantor::client

#endif
