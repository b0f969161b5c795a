// Closing a handle's socket without letting nng hold the caller forever.
#ifndef VANTOR_CLIENT_SOCKET_CLOSE_H
#define VANTOR_CLIENT_SOCKET_CLOSE_H

#include <nng/nng.h>

namespace vantor::client
{

// How long a close may keep the caller.
constexpr int kCloseWaitMs = 2000;

// Closes dialer, then sock, returning once nng has closed both or after
// kCloseWaitMs, whichever comes first; in the second case the close goes
// on in the background. Callbacks are the caller's to silence beforehand.
void close_socket(nng_socket sock, nng_dialer dialer) noexcept;

} // namespace vantor::client

#endif
