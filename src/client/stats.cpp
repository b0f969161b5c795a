// The stats query: an empty request of type 4, answered with vantord's
// counters as JSON text or an error.
#include "exchange.h"
#include "wire.h"

using namespace vantor::client;

namespace
{

Outcome get_stats(Vantor *self, char **stats) noexcept
{
    if (self == nullptr || stats == nullptr)
        return Outcome::failure(VANTOR_FAILED, "Bad parameter",
                                "self or stats is NULL");
    Outcome process = check_process("Sending fails");
    if (!process.ok())
        return process;
    Msg request;
    Outcome built = empty_request(vantor::wire::kTypeStats, &request);
    if (!built.ok())
        return built;
    ReplyData data;
    Outcome answer = exchange(self, std::move(request), Request::stats, &data);
    if (answer.ok())
        *stats = data.stats;
    return answer;
}

} // namespace

extern "C" int Vantor_get_stats(Vantor *self, char **stats, char **error)
{
    return get_stats(self, stats).report(error);
}
