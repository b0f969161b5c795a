#include "exchange.h"

#include "envelope.h"
#include "report.h"

namespace vantor::client
{

int empty_request(uint16_t type, nng_msg **out, char **error) noexcept
{
    *out = nullptr;
    nng_msg *request = nullptr;
    int rv = nng_msg_alloc(&request, 0);
    if (rv != 0) {
        VANTOR_WARN("%snng_msg_alloc failed: %d", rv);
        set_error(error, "Preparation fails");
        return VANTOR_FAILED;
    }
    rv = wire::append_type(request, type);
    if (rv != 0) {
        nng_msg_free(request);
        VANTOR_WARN("%snng_msg_append type failed: %d", rv);
        set_error(error, "Preparation fails");
        return VANTOR_FAILED;
    }
    *out = request;
    return VANTOR_OK;
}

int exchange(Vantor *self, nng_msg *request, nng_msg **reply,
             char **error) noexcept
{
    *reply = nullptr;
    int rv = nng_sendmsg(self->socket, request, 0);
    if (rv != 0) {
        nng_msg_free(request);
        VANTOR_WARN("%snng_sendmsg failed: %d", rv);
        set_error(error, "Sending fails");
        return VANTOR_FAILED;
    }

    // nng resends the request every second while this waits; the first
    // reply to arrive is the one taken.
    rv = nng_recvmsg(self->socket, reply, 0);
    if (rv != 0) {
        *reply = nullptr;
        VANTOR_WARN("%snng_recvmsg failed: %d", rv);
        set_error(error, "Receiving fails");
        return VANTOR_FAILED;
    }
    if (*reply == nullptr) {
        VANTOR_WARN("%smsg_recv is NULL");
        set_error(error, "Bad reply");
        return VANTOR_FAILED;
    }
    return VANTOR_OK;
}

} // namespace vantor::client
