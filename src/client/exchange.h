// One synchronous request/reply round on a handle's own socket, and the
// requests that are nothing but their type.
#ifndef VANTOR_CLIENT_EXCHANGE_H
#define VANTOR_CLIENT_EXCHANGE_H

#include <cstdint>

#include "handle.h"
#include "msg.h"
#include "replies.h"
#include "report.h"

namespace vantor::client
{

// A request without a body, of this type: the status and stats queries.
// VANTOR_OK with *out holding it, or the failed step ("Preparation fails").
Outcome empty_request(uint16_t type, Msg *out) noexcept;

// Sends request and waits for the reply, which read_reply takes apart as
// the answer to `request`, filling *data.
Outcome exchange(Vantor *self, Msg request, Request kind,
                 ReplyData *data) noexcept;

} // namespace vantor::client

#endif
