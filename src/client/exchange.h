// One synchronous request/reply round on a handle's own socket.
#ifndef VANTOR_CLIENT_EXCHANGE_H
#define VANTOR_CLIENT_EXCHANGE_H

#include <cstdint>

#include <nng/nng.h>

#include "handle.h"

namespace vantor::client
{

// Sends request (whose ownership passes to this call: nng takes it on a
// successful send, the call frees it otherwise), waits for the reply and
// takes its type trailer off. Returns VANTOR_OK with *reply owned by the
// caller and *type set; or VANTOR_FAILED after logging the failed step and
// storing its error text, with *reply holding whatever was received (NULL
// or a message the caller still frees).
int exchange(Vantor *self, nng_msg *request, nng_msg **reply, uint16_t *type,
             char **error) noexcept;

} // namespace vantor::client

#endif
