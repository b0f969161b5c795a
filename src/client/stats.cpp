// The stats query: an empty request of type 4, answered with vantord's
// counters as JSON text or an error.
#include "envelope.h"
#include "exchange.h"
#include "replies.h"
#include "report.h"

using namespace vantor::client;

extern "C" int Vantor_get_stats(Vantor *self, char **stats, char **error)
{
    if (self == nullptr || stats == nullptr) {
        VANTOR_WARN("%sself or stats is NULL");
        set_error(error, "Bad parameter");
        return VANTOR_FAILED;
    }

    nng_msg *request = nullptr;
    int result = empty_request(MSG_TYPE_STATS, &request, error);
    if (result != VANTOR_OK)
        return result;
    nng_msg *reply = nullptr;
    result = exchange(self, request, &reply, error);
    if (result != VANTOR_OK)
        return result;
    result = stats_reply(reply, stats, error);
    nng_msg_free(reply);
    return result;
}
