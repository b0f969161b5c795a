// The start shared by the synchronous and the asynchronous publish: the
// argument checks and the building of the request.
#ifndef VANTOR_CLIENT_PUBLISH_REQUEST_H
#define VANTOR_CLIENT_PUBLISH_REQUEST_H

#include <cstddef>

#include "handle.h"
#include "msg.h"
#include "report.h"

namespace vantor::client
{

// The two publishes word one log line differently, and fail in a forked
// child with different texts.
enum class PublishKind { sync, async };

// Checks the arguments and the process, then builds the request: the
// encoded PubMsg followed by type 1. Nothing is allocated before the
// checks pass. VANTOR_OK with *out holding the message, or the failed step
// with nothing left allocated.
Outcome prepare_publish(PublishKind kind, const Vantor *self, const char *topic,
                        const void *payload, size_t payload_len, int qos,
                        bool retain, Msg *out) noexcept;

// The same for a message object (Vantor_send, Vantor_send_async): its
// values were checked when they were set.
Outcome prepare_send(PublishKind kind, const Vantor *self,
                     const VantorMessage *message, Msg *out) noexcept;

} // namespace vantor::client

#endif
