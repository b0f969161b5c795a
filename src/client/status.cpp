// The status query: an empty request of type 3, answered with the
// service's two flags or an error.
#include <cstdlib>

#include "envelope.h"
#include "exchange.h"
#include "report.h"

using namespace vantor::client;

extern "C" int Vantor_get_status(Vantor *self, VantorStatus *status,
                                 char **error)
{
    if (self == nullptr || status == nullptr) {
        VANTOR_WARN("%sself or status is NULL");
        set_error(error, "Bad parameter");
        return VANTOR_FAILED;
    }

    nng_msg *request = nullptr;
    int rv = nng_msg_alloc(&request, 0);
    if (rv != 0) {
        VANTOR_WARN("%snng_msg_alloc failed: %d", rv);
        set_error(error, "Preparation fails");
        return VANTOR_FAILED;
    }
    rv = nng_msg_append_u16(request, MSG_TYPE_STATUS);
    if (rv != 0) {
        nng_msg_free(request);
        VANTOR_WARN("%snng_msg_append type failed: %d", rv);
        set_error(error, "Preparation fails");
        return VANTOR_FAILED;
    }

    nng_msg *reply = nullptr;
    uint16_t type = 0;
    int result = exchange(self, request, &reply, &type, error);
    if (result != VANTOR_OK) {
        if (reply != nullptr)
            nng_msg_free(reply);
        return result;
    }

    switch (type) {
    case MSG_TYPE_STATUS: {
        bool flag1 = false, flag2 = false;
        rv = decode_status(reply, &flag1, &flag2);
        if (rv != 0) {
            VANTOR_WARN("%sfail to deserialize status-msg %d", rv);
            set_error(error, "Deserialization fails");
            result = VANTOR_FAILED;
            break;
        }
        // The record holds the flags in the reverse of their slot order.
        status->flag2 = flag2;
        status->flag1 = flag1;
        result = VANTOR_OK;
        break;
    }
    case MSG_TYPE_ERROR: {
        int code = 0;
        char *text = nullptr;
        rv = decode_error(reply, &code, &text);
        if (rv != 0) {
            VANTOR_WARN("%sfail to deserialize error-msg %d", rv);
            set_error(error, "Deserialization fails");
            result = VANTOR_FAILED;
            break;
        }
        VANTOR_WARN("%sGot error message from vantor service");
        if (text != nullptr)
            set_error(error, text);
        free(text);
        result = convert_error_code(code);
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
