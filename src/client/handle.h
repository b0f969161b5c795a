// The client handle, the process-wide flag that gates callbacks, and the
// check that nng may be used in this process at all.
#ifndef VANTOR_CLIENT_HANDLE_H
#define VANTOR_CLIENT_HANDLE_H

#include <nng/nng.h>

#include "report.h"
#include "vantor.h"

namespace vantor::client
{
class Flights;
}

// One connection to the service. Zero ids mean "not opened": nng never
// hands out zero.
struct Vantor {
    nng_socket socket;
    nng_dialer dialer;
    // The asynchronous publishes in flight on the socket; made with the
    // handle, never NULL.
    vantor::client::Flights *flights;
    // Handles deleted from inside a callback, waiting to be closed once it
    // has returned (publish_async.cpp).
    Vantor *next_deleted;
    // The text of the last Vantor_send's outcome, when it is not a literal:
    // a GLib string, freed by the next Vantor_send or with the handle.
    char *send_text;
};

namespace vantor::client
{

// `initialized` is written by callers' threads and read by nng's completion
// threads, so every access is a single-byte atomic one.
inline bool is_initialized() noexcept
{
    return __atomic_load_n(&initialized, __ATOMIC_ACQUIRE);
}

inline void set_initialized(bool value) noexcept
{
    __atomic_store_n(&initialized, value, __ATOMIC_RELEASE);
}

// nng cannot be used in a child that fork() made of a process which used
// it (nng ends the child with "nng is not fork-reentrant safe"), and with
// it no handle of the parent. Vantor_init records the process before its
// first call into nng. VANTOR_OK in that process (or before any); in
// another, VANTOR_FAILED with text and a warning naming both processes.
Outcome check_process(const char *text) noexcept;

// Called by Vantor_init before it first uses nng.
void note_nng_user() noexcept;

// Closes self's socket and frees it; what Vantor_delete does outside
// callbacks.
void destroy_handle(Vantor *self) noexcept;

// From inside a publish callback, nng must not close a socket: the
// callback may be running inside the receive of the socket's own pipe,
// which the close waits for. Takes self (true) when the calling thread is
// running a callback, to be destroyed once the callback has returned.
bool defer_while_in_callback(Vantor *self) noexcept;

} // namespace vantor::client

#endif
