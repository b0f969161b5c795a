// What a reply from the service means to each operation. These take apart
// a received reply (its type trailer, then its verified body) and turn it
// into a result; they are the only code that reads what the service sent.
#ifndef VANTOR_CLIENT_REPLIES_H
#define VANTOR_CLIENT_REPLIES_H

#include <nng/nng.h>

#include "vantor.h"

namespace vantor::client
{

// A synchronous publish's reply: returns the result code after logging and
// storing the error text where the outcome has them, and sets *ack_flags
// (VANTOR_ACK_STORED only with VANTOR_OK, 0 otherwise). The reply stays the
// caller's.
int publish_reply(nng_msg *reply, unsigned *ack_flags, char **error) noexcept;

// A status query's reply: fills *status only for VANTOR_OK.
int status_reply(nng_msg *reply, VantorStatus *status, char **error) noexcept;

// A stats query's reply: *stats receives a GLib copy of the JSON text
// only for VANTOR_OK, once it is known to be UTF-8 without NUL and at most
// kMaxStatsSize bytes.
int stats_reply(nng_msg *reply, char **stats, char **error) noexcept;

// An asynchronous publish's reply. Returns true with *result set when the
// reply gave an outcome for the callback, false (after logging the failed
// step) when the exchange failed: no type trailer, or a body that does not
// decode. *ack_flags is set as by publish_reply, 0 when it returns false.
bool async_reply(nng_msg *reply, int *result, unsigned *ack_flags) noexcept;

} // namespace vantor::client

#endif
