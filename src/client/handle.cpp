// Handle lifecycle: creation, connection to the service, release, and the
// mapping of service error codes to results.
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "envelope.h"
#include "handle.h"
#include "report.h"
#include "socket_close.h"

using namespace vantor::client;

extern "C" {

VANTOR_API bool initialized = false;

Vantor *Vantor_new(void)
{
    // g_new0 never returns NULL: GLib ends the process when memory runs out.
    return g_new0(Vantor, 1);
}

int Vantor_init(Vantor *self, char **error)
{
    if (self == nullptr) {
        VANTOR_WARN("%sg_malloc Vantor failed");
        set_error(error, "Initialization fails");
        return VANTOR_FAILED;
    }

    // A retry on the same handle must not leave the earlier socket open
    // with nothing referring to it.
    if (self->socket.id != 0) {
        close_socket(self->socket, self->dialer);
        self->socket = NNG_SOCKET_INITIALIZER;
        self->dialer = NNG_DIALER_INITIALIZER;
    }

    int rv = nng_req0_open(&self->socket);
    if (rv != 0) {
        VANTOR_WARN("%snng_req0_open failed: %d", rv);
        set_error(error, "Initialization fails");
        return VANTOR_FAILED;
    }
    rv = nng_socket_set_ms(self->socket, NNG_OPT_SENDTIMEO, kSendTimeoutMs);
    if (rv != 0) {
        VANTOR_WARN("%snng_setopt_ms for send failed: %d", rv);
        set_error(error, "Initialization fails");
        return VANTOR_FAILED;
    }
    rv = nng_socket_set_ms(self->socket, NNG_OPT_RECVTIMEO, kRecvTimeoutMs);
    if (rv != 0) {
        VANTOR_WARN("%snng_setopt_ms for recv failed: %d", rv);
        set_error(error, "Initialization fails");
        return VANTOR_FAILED;
    }
    rv = nng_socket_set_ms(self->socket, NNG_OPT_REQ_RESENDTIME, kResendTimeMs);
    if (rv != 0) {
        VANTOR_WARN("%snng_setopt_ms for resend failed: %d", rv);
        set_error(error, "Initialization fails");
        return VANTOR_FAILED;
    }
    // Without NNG_FLAG_NONBLOCK the dial is synchronous: it fails at once
    // when the service is not listening.
    rv = nng_dial(self->socket, vantor::wire::kServiceUrl, &self->dialer, 0);
    if (rv != 0) {
        VANTOR_WARN("%snng_dial failed: %d", rv);
        set_error(error, "Initialization fails");
        return VANTOR_FAILED;
    }

    set_initialized(true);
    return VANTOR_OK;
}

void Vantor_delete(Vantor *self)
{
    // Cleared before the socket closes, so that asynchronous publishes
    // failing because of the close call no callbacks.
    set_initialized(false);
    if (self == nullptr)
        return;
    close_socket(self->socket, self->dialer);
    g_free(self);
}

int convert_error_code(int code)
{
    if (static_cast<uint32_t>(code) - 1u <= 2u)
        return code + 1;
    return VANTOR_REJECTED;
}

} // extern "C"
