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

    return empty_query(self, vantor::wire::kTypeStats, error, [&](nng_msg *reply) {
        return stats_reply(reply, stats, error);
    });
}
