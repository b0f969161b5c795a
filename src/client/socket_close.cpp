// nng 1.5.2's nng_close can wait forever when the socket closes while its
// connection is busy: a receive that the close cancels is sometimes never
// completed, and the close waits for it with every nng thread idle. Inside
// somebody else's program that would hang whichever thread called
// Vantor_delete, so the close runs on a thread of its own, and the caller
// waits for it only a bounded time. Should nng hang, the socket and that
// thread are what is lost; the caller goes on.
#include "socket_close.h"

#include "run_bounded.h"

namespace vantor::client
{

void close_socket(nng_socket sock, nng_dialer dialer) noexcept
{
    auto close = [sock, dialer] {
        nng_dialer_close(dialer);
        nng_close(sock);
    };
    try {
        run_bounded(close, std::chrono::milliseconds(kCloseWaitMs));
    } catch (...) {
        // No memory or no thread: close here and accept the wait.
        close();
    }
}

} // namespace vantor::client
