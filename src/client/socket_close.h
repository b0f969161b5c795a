// Closing a handle's socket: promptly and on the caller's thread when nng
// can be trusted to close it, within a bound otherwise (socket_close.cpp
// says when and why).
#ifndef VANTOR_CLIENT_SOCKET_CLOSE_H
#define VANTOR_CLIENT_SOCKET_CLOSE_H

#include <chrono>

#include "handle.h"

namespace vantor::client
{

// How long a close may keep the caller, all told.
constexpr std::chrono::milliseconds kCloseBound{2000};
// How long Vantor_delete waits for the answers to asynchronous publishes
// still in flight before it cuts them off.
constexpr std::chrono::milliseconds kSettleWait{100};

enum class InFlight {
    settle,  // wait up to kSettleWait for their answers (Vantor_delete)
    cut_off, // fail them at once (Vantor_init on a handle with a socket)
};

// Closes the dialer and the socket of self, if it has one, and leaves the
// handle without them. Callbacks are the caller's to silence beforehand.
void close_socket(Vantor *self, InFlight in_flight) noexcept;

// How long a socket may be without a connection before its dialer is
// replaced by a new one (socket_close.cpp says why).
constexpr std::chrono::milliseconds kRedialAfter{1000};

// Watches the connections of sock, a socket that has not dialled yet, so
// that a dialer nng stopped redialing is replaced; until close_socket.
// 0, or nng's error.
int keep_dialled(nng_socket sock) noexcept;

} // namespace vantor::client

#endif
