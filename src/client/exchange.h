// One synchronous request/reply round on a handle's own socket.
#ifndef VANTOR_CLIENT_EXCHANGE_H
#define VANTOR_CLIENT_EXCHANGE_H

#include <nng/nng.h>

#include "handle.h"

namespace vantor::client
{

// Sends request (whose ownership passes to this call: nng takes it on a
// successful send, the call frees it otherwise) and waits for the reply.
// Returns VANTOR_OK with *reply a message that the caller owns; or
// VANTOR_FAILED after logging the failed step and storing its error text,
// with *reply left NULL.
int exchange(Vantor *self, nng_msg *request, nng_msg **reply,
             char **error) noexcept;

} // namespace vantor::client

#endif
