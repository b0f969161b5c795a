// One synchronous request/reply round on a handle's own socket, and the
// requests that are nothing but their type.
#ifndef VANTOR_CLIENT_EXCHANGE_H
#define VANTOR_CLIENT_EXCHANGE_H

#include <cstdint>

#include <nng/nng.h>

#include "handle.h"

namespace vantor::client
{

// A request without a body, of this type: the status and stats queries.
// Returns VANTOR_OK with *out owning the message, or VANTOR_FAILED after
// logging the failed step and storing "Preparation fails".
int empty_request(uint16_t type, nng_msg **out, char **error) noexcept;

// Sends request (whose ownership passes to this call: nng takes it on a
// successful send, the call frees it otherwise) and waits for the reply.
// Returns VANTOR_OK with *reply a message that the caller owns; or
// VANTOR_FAILED after logging the failed step and storing its error text,
// with *reply left NULL.
int exchange(Vantor *self, nng_msg *request, nng_msg **reply,
             char **error) noexcept;

// A whole query without a body: the request of this type, the exchange,
// and the reply taken apart by read(reply), whose result it returns. The
// reply is freed here.
template <typename Read>
int empty_query(Vantor *self, uint16_t type, char **error, Read read) noexcept
{
    nng_msg *request = nullptr;
    int result = empty_request(type, &request, error);
    if (result != VANTOR_OK)
        return result;
    nng_msg *reply = nullptr;
    result = exchange(self, request, &reply, error);
    if (result != VANTOR_OK)
        return result;
    result = read(reply);
    nng_msg_free(reply);
    return result;
}

} // namespace vantor::client

#endif
