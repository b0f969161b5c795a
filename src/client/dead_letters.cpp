// The dead-letter command: a request of type 5 whose body is the
// command's text, answered with vantord's text or an error.
#include <cstring>

#include "exchange.h"
#include "wire.h"
#include "wire_nng.h"

using namespace vantor::client;

namespace
{

Outcome dead_letters(Vantor *self, const char *command, char **reply) noexcept
{
    if (self == nullptr || command == nullptr || reply == nullptr)
        return Outcome::failure(VANTOR_FAILED, "Bad parameter",
                                "self, command or reply is NULL");
    size_t len = std::strlen(command);
    if (len == 0 || len > vantor::wire::kMaxDeadLettersCommand)
        return Outcome::failure(VANTOR_FAILED, "Bad parameter",
                                "command is empty or over %zu bytes",
                                vantor::wire::kMaxDeadLettersCommand);
    Outcome process = check_process("Sending fails");
    if (!process.ok())
        return process;
    Msg request;
    int rv = nng_msg_alloc(request.out(), 0);
    if (rv == 0)
        rv = nng_msg_append(request.get(), command, len);
    if (rv == 0)
        rv = vantor::wire::append_type(request.get(),
                                       vantor::wire::kTypeDeadLetters);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Preparation fails",
                                "nng_msg_append failed: %d", rv);
    ReplyData data;
    Outcome answer =
        exchange(self, std::move(request), Request::dead_letters, &data);
    if (answer.ok())
        *reply = data.stats;
    return answer;
}

} // namespace

extern "C" int Vantor_dead_letters(Vantor *self, const char *command,
                                   char **reply, char **error)
{
    return dead_letters(self, command, reply).report(error);
}
