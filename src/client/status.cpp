// The status query: an empty request of type 3, answered with the
// service's two flags or an error.
#include "envelope.h"
#include "exchange.h"
#include "replies.h"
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
    int result = exchange(self, request, &reply, error);
    if (result != VANTOR_OK)
        return result;
    result = status_reply(reply, status, error);
    nng_msg_free(reply);
    return result;
}
