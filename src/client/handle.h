// The client handle and the process-wide flag that gates callbacks.
#ifndef VANTOR_CLIENT_HANDLE_H
#define VANTOR_CLIENT_HANDLE_H

#include <nng/nng.h>

#include "vantor.h"

// One connection to the service. Zero ids mean "not opened": nng never
// hands out zero.
struct Vantor {
    nng_socket socket;
    nng_dialer dialer;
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

} // namespace vantor::client

#endif
