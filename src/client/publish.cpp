// The synchronous publish: one request, waiting for the service's answer.
#include <cstdlib>

#include "envelope.h"
#include "exchange.h"
#include "publish_request.h"
#include "report.h"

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
    uint16_t type = 0;
    result = exchange(self, request, &reply, &type, error);
    if (result != VANTOR_OK) {
        if (reply != nullptr)
            nng_msg_free(reply);
        return result;
    }

    switch (type) {
    case MSG_TYPE_PUBACK: {
        bool ack = false;
        int rv = decode_puback(reply, &ack);
        if (rv != 0) {
            VANTOR_WARN("%sfail to deserialize publish-ack-msg %d", rv);
            set_error(error, "Deserialization fails");
            result = VANTOR_FAILED;
            break;
        }
        result = ack ? VANTOR_OK : VANTOR_REJECTED;
        break;
    }
    case MSG_TYPE_ERROR: {
        int code = 0;
        char *text = nullptr;
        int rv = decode_error(reply, &code, &text);
        if (rv != 0) {
            VANTOR_WARN("%sfail to deserialize error-msg %d", rv);
            set_error(error, "Deserialization fails");
            result = VANTOR_FAILED;
            break;
        }
        VANTOR_WARN("%sget error msg from service");
        result = convert_error_code(code);
        if (text != nullptr)
            set_error(error, text);
        free(text);
        break;
    }
    default:
        VANTOR_WARN("%sbad msg type");
        set_error(error, "Bad reply");
        result = VANTOR_REJECTED;
        break;
    }
    nng_msg_free(reply);
    return result;
}
