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

    return empty_query(self, vantor::wire::kTypeStatus, error, [&](nng_msg *reply) {
        return status_reply(reply, status, error);
    });
}
