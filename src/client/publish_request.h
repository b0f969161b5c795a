// The start shared by the synchronous and the asynchronous publish: the
// argument checks and the building of the request.
#ifndef VANTOR_CLIENT_PUBLISH_REQUEST_H
#define VANTOR_CLIENT_PUBLISH_REQUEST_H

#include <cstddef>

#include <nng/nng.h>

#include "handle.h"

namespace vantor::client
{

// The two publishes word one log line differently.
enum class PublishKind { sync, async };

// Checks the arguments, then builds the request: the encoded PubMsg
// followed by type 1. Nothing is allocated before the checks pass. Returns
// VANTOR_OK with *out owning the message, or VANTOR_FAILED after logging
// the failed step and storing its error text, with nothing left allocated.
int prepare_publish(PublishKind kind, const Vantor *self, const char *topic,
                    const void *payload, size_t payload_len, int qos,
                    bool retain, nng_msg **out, char **error) noexcept;

} // namespace vantor::client

#endif
