// The status query: an empty request of type 3, answered with the
// service's two flags or an error.
#include "exchange.h"
#include "wire.h"

using namespace vantor::client;

namespace
{

Outcome get_status(Vantor *self, VantorStatus *status) noexcept
{
    if (self == nullptr || status == nullptr)
        return Outcome::failure(VANTOR_FAILED, "Bad parameter",
                                "self or status is NULL");
    Outcome process = check_process("Sending fails");
    if (!process.ok())
        return process;
    Msg request;
    Outcome built = empty_request(vantor::wire::kTypeStatus, &request);
    if (!built.ok())
        return built;
    ReplyData data;
    Outcome answer = exchange(self, std::move(request), Request::status, &data);
    if (answer.ok())
        *status = data.status;
    return answer;
}

} // namespace

extern "C" int Vantor_get_status(Vantor *self, VantorStatus *status,
                                 char **error)
{
    return get_status(self, status).report(error);
}
