// nng 1.5.2's nng_close can wait forever when the socket closes while its
// connection is busy: a receive that the close cancels is sometimes never
// completed, and the close waits for it with every nng thread idle. Inside
// somebody else's program that would hang whichever thread called
// Vantor_delete, so the close runs on a thread of its own, and the caller
// waits for it only a bounded time. Should nng hang, the socket and that
// thread are what is lost; the caller goes on.
#include "socket_close.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vantor::client
{

namespace
{

// Shared by the caller and the closing thread, which may outlive the call.
struct Closing {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

} // namespace

void close_socket(nng_socket sock, nng_dialer dialer) noexcept
{
    std::shared_ptr<Closing> closing;
    try {
        closing = std::make_shared<Closing>();
        std::thread([sock, dialer, closing] {
            nng_dialer_close(dialer);
            nng_close(sock);
            std::lock_guard<std::mutex> lock(closing->mu);
            closing->done = true;
            closing->cv.notify_all();
        }).detach();
    } catch (...) {
        // No memory or no thread: close here and accept the wait.
        nng_dialer_close(dialer);
        nng_close(sock);
        return;
    }
    std::unique_lock<std::mutex> lock(closing->mu);
    closing->cv.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs),
                         [&] { return closing->done; });
}

} // namespace vantor::client
