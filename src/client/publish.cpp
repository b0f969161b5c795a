// The synchronous publish: one request, waiting for the service's answer.
#include "exchange.h"
#include "publish_request.h"

using namespace vantor::client;

namespace
{

// Both entry points; *ack_flags is set on every return.
Outcome publish(Vantor *self, const char *topic, const void *payload,
                size_t payload_len, int qos, bool retain,
                unsigned *ack_flags) noexcept
{
    *ack_flags = 0;
    Msg request;
    Outcome prepared = prepare_publish(PublishKind::sync, self, topic, payload,
                                       payload_len, qos, retain, &request);
    if (!prepared.ok())
        return prepared;
    // ReplyData starts with ack_flags at 0, so the copy after the exchange needs no check of the
    // outcome: when no reply was read, the caller gets 0.
    ReplyData data;
    Outcome answer =
        exchange(self, std::move(request), Request::publish, &data);
    *ack_flags = data.ack_flags;
    return answer;
}

} // namespace

extern "C" int Vantor_publish(Vantor *self, const char *topic,
                              const void *payload, size_t payload_len, int qos,
                              bool retain, char **error)
{
    // publish writes through its ack_flags pointer without a NULL check, so this entry point,
    // which has no flags to return, still has to give it a variable.
    unsigned ignored = 0;
    return publish(self, topic, payload, payload_len, qos, retain, &ignored)
        .report(error);
}

extern "C" int Vantor_publish_ex(Vantor *self, const char *topic,
                                 const void *payload, size_t payload_len,
                                 int qos, bool retain, unsigned *ack_flags,
                                 char **error)
{
    unsigned ignored = 0;
    // ack_flags may be NULL here. report runs before the temporary Outcome is destroyed, so a
    // service text it owns is copied into *error before being freed.
    return publish(self, topic, payload, payload_len, qos, retain,
                   ack_flags != nullptr ? ack_flags : &ignored)
        .report(error);
}
