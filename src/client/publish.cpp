// The synchronous publish: one request, waiting for the service's answer.
#include "exchange.h"
#include "publish_request.h"

using namespace vantor::client;

namespace
{

Outcome publish(Vantor *self, const char *topic, const void *payload,
                size_t payload_len, int qos, bool retain) noexcept
{
    Msg request;
    Outcome prepared = prepare_publish(PublishKind::sync, self, topic, payload,
                                       payload_len, qos, retain, &request);
    if (!prepared.ok())
        return prepared;
    ReplyData data;
    return exchange(self, std::move(request), Request::publish, &data);
}

} // namespace

extern "C" int Vantor_publish(Vantor *self, const char *topic,
                              const void *payload, size_t payload_len, int qos,
                              bool retain, char **error)
{
    return publish(self, topic, payload, payload_len, qos, retain)
        .report(error);
}
