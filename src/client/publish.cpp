// The synchronous publish: one request, waiting for the service's answer.
#include "exchange.h"
#include "publish_request.h"
#include "replies.h"

using namespace vantor::client;

namespace
{

// Both entry points; *ack_flags is set on every return.
int publish(Vantor *self, const char *topic, const void *payload,
            size_t payload_len, int qos, bool retain, unsigned *ack_flags,
            char **error) noexcept
{
    *ack_flags = 0;
    nng_msg *request = nullptr;
    int result = prepare_publish(PublishKind::sync, self, topic, payload,
                                 payload_len, qos, retain, &request, error);
    if (result != VANTOR_OK)
        return result;

    nng_msg *reply = nullptr;
    result = exchange(self, request, &reply, error);
    if (result != VANTOR_OK)
        return result;
    result = publish_reply(reply, ack_flags, error);
    nng_msg_free(reply);
    return result;
}

} // namespace

extern "C" int Vantor_publish(Vantor *self, const char *topic,
                              const void *payload, size_t payload_len, int qos,
                              bool retain, char **error)
{
    unsigned ignored = 0;
    return publish(self, topic, payload, payload_len, qos, retain, &ignored,
                   error);
}

extern "C" int Vantor_publish_ex(Vantor *self, const char *topic,
                                 const void *payload, size_t payload_len,
                                 int qos, bool retain, unsigned *ack_flags,
                                 char **error)
{
    unsigned ignored = 0;
    return publish(self, topic, payload, payload_len, qos, retain,
                   ack_flags != nullptr ? ack_flags : &ignored, error);
}
