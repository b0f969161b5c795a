// The synchronous publish: one request, waiting for the service's answer.
#include "exchange.h"
#include "publish_request.h"
#include "replies.h"

using namespace vantor::client;

extern "C" int Vantor_publish(Vantor *self, const char *topic,
                              const void *payload, size_t payload_len, int qos,
                              bool retain, char **error)
{
    nng_msg *request = nullptr;
    int result = prepare_publish(PublishKind::sync, self, topic, payload,
                                 payload_len, qos, retain, &request, error);
    if (result != VANTOR_OK)
        return result;

    nng_msg *reply = nullptr;
    result = exchange(self, request, &reply, error);
    if (result != VANTOR_OK)
        return result;
    result = publish_reply(reply, error);
    nng_msg_free(reply);
    return result;
}
