// Handle lifecycle: creation, connection to the service, release, the
// process that may use nng, and the mapping of service error codes to
// results.
#include <pthread.h>
#include <unistd.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "envelope.h"
#include "flights.h"
#include "handle.h"
#include "report.h"
#include "socket_close.h"

using namespace vantor::client;

namespace
{

// The process that first used nng through the library; 0 before.
pid_t nng_user = 0;
// Set in a child forked after that: nng's threads did not come along, so
// nothing of nng may be used there. A flag set by the fork itself keeps
// the check off the system calls of every publish.
bool forked_from_user = false;

void on_fork_child() noexcept
{
    if (__atomic_load_n(&nng_user, __ATOMIC_ACQUIRE) != 0)
        __atomic_store_n(&forked_from_user, true, __ATOMIC_RELEASE);
}

// Opens and dials self's socket; the ids stay in self even on failure, for
// the next attempt or Vantor_delete to release.
Outcome open_socket(Vantor *self) noexcept
{
    constexpr const char *kText = "Initialization fails";
    int rv = nng_req0_open(&self->socket);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, kText,
                                "nng_req0_open failed: %d", rv);
    rv = nng_socket_set_ms(self->socket, NNG_OPT_SENDTIMEO, kSendTimeoutMs);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, kText,
                                "nng_setopt_ms for send failed: %d", rv);
    rv = nng_socket_set_ms(self->socket, NNG_OPT_RECVTIMEO, kRecvTimeoutMs);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, kText,
                                "nng_setopt_ms for recv failed: %d", rv);
    rv = nng_socket_set_ms(self->socket, NNG_OPT_REQ_RESENDTIME, kResendTimeMs);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, kText,
                                "nng_setopt_ms for resend failed: %d", rv);
    rv = keep_dialled(self->socket);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, kText,
                                "nng_pipe_notify failed: %d", rv);
    // Without NNG_FLAG_NONBLOCK the dial is synchronous: it fails at once
    // when the service is not listening.
    rv = nng_dial(self->socket, vantor::wire::kServiceUrl, &self->dialer, 0);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, kText, "nng_dial failed: %d",
                                rv);
    return Outcome();
}

Outcome init(Vantor *self) noexcept
{
    if (self == nullptr)
        return Outcome::failure(VANTOR_FAILED, "Initialization fails",
                                "g_malloc Vantor failed");
    Outcome process = check_process("Initialization fails");
    if (!process.ok())
        return process;
    note_nng_user();

    // A retry on the same handle must not leave the earlier socket open
    // with nothing referring to it.
    close_socket(self, InFlight::cut_off);
    return open_socket(self);
}

} // namespace

namespace vantor::client
{

Outcome check_process(const char *text) noexcept
{
    if (!__atomic_load_n(&forked_from_user, __ATOMIC_ACQUIRE))
        return Outcome();
    pid_t user = __atomic_load_n(&nng_user, __ATOMIC_ACQUIRE);
    pid_t self = getpid();
    return Outcome::failure(VANTOR_FAILED, text,
                            "process %d is a fork() of process %d, which "
                            "uses nng: nng cannot be used here",
                            static_cast<int>(self), static_cast<int>(user));
}

void destroy_handle(Vantor *self) noexcept
{
    close_socket(self, InFlight::settle);
    self->flights->release();
    g_free(self->send_text);
    g_free(self);
}

void note_nng_user() noexcept
{
    if (__atomic_load_n(&nng_user, __ATOMIC_ACQUIRE) != 0)
        return;
    pid_t none = 0;
    pid_t self = getpid();
    if (__atomic_compare_exchange_n(&nng_user, &none, self, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        pthread_atfork(nullptr, nullptr, on_fork_child);
}

} // namespace vantor::client

extern "C" {

VANTOR_API bool initialized = false;

Vantor *Vantor_new(void)
{
    // g_new0 never returns NULL: GLib ends the process when memory runs out.
    Vantor *self = g_new0(Vantor, 1);
    self->flights = Flights::create();
    return self;
}

int Vantor_init(Vantor *self, char **error)
{
    int result = init(self).report(error);
    if (result == VANTOR_OK)
        set_initialized(true);
    return result;
}

void Vantor_delete(Vantor *self)
{
    // Cleared before the socket closes, so that asynchronous publishes
    // failing because of the close call no callbacks.
    set_initialized(false);
    if (self == nullptr)
        return;
    Outcome process = check_process(nullptr);
    if (!process.ok()) {
        // nng, the socket and everything the other process's threads may
        // have held are out of reach here: only the handle's memory goes.
        process.report(nullptr);
        g_free(self->send_text);
        g_free(self);
        return;
    }
    if (defer_while_in_callback(self))
        return;
    destroy_handle(self);
}

int convert_error_code(int code)
{
    if (static_cast<uint32_t>(code) - 1u <= 2u)
        return code + 1;
    return VANTOR_REJECTED;
}

} // extern "C"
