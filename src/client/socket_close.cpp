// Where the library works around nng, all of it in this file.
//
// nng 1.5.2 (the version Debian 12 ships; read in its source): a socket
// close can wait forever. Closing the socket closes its pipe, and the IPC
// transport's pipe close stops the pipe's receive while the transport may
// be between a reply's frame header and its body: the body's read is then
// started on the already closed aio, which refuses it without completing,
// so the REQ protocol's pipe receive never completes either. nng's reaper
// waits in the pipe's stop for it, and nng_close waits for the pipe, with
// every nng thread idle, for ever. It happens while replies arrive as the
// pipe closes: with asynchronous publishes in flight against a vantord
// that answers them, most closes hung. Closes with hundreds of requests
// still being written to a service that never answers hung as well (seen,
// not traced in nng's source: most likely the transmit side's copy of the
// same step, a frame's remainder sent on a closed aio).
//
// So a close first makes sure that nothing is arriving. Vantor_delete
// waits a moment (kSettleWait) for the answers of the publishes in flight;
// the handle keeps track of them, and of synchronous calls that gave up
// on a reply or outlasted nng's resend, whose late or repeated answers
// could still come. When the line is quiet, nng closes at once, on the
// caller's thread, and nothing else is started. Otherwise the publishes
// still in flight are cut off (their contexts closed, which fails each at
// once; nng_close itself would only mark them closed and wait) and the
// close runs on a thread of its own that the caller waits for only up to
// kCloseBound; should nng hang, that thread and the socket are what is
// lost, and the library stays loaded (it is linked with -z nodelete) so
// that the thread never runs unmapped code.
//
// A close that hangs takes nng's reaper with it: from then on every close
// in the process waits for the reaper too, also one that nothing arrives
// on. So while any earlier close has not returned, every close runs on a
// thread of its own, bounded, quiet line or not.
//
// Every other use of nng in the library is nng's documented one.
#include "socket_close.h"

#include <atomic>

#include "flights.h"
#include "run_bounded.h"

namespace vantor::client
{

namespace
{

// Closes handed to a thread of their own that have not returned yet: one
// of them stuck in nng stops every later close too.
std::atomic<int> closes_under_way{0};

} // namespace

void close_socket(Vantor *self, InFlight in_flight) noexcept
{
    if (self->socket.id == 0)
        return;
    auto start = std::chrono::steady_clock::now();
    Flights *flights = self->flights;
    bool quiet = flights->settle(in_flight == InFlight::settle
                                     ? kSettleWait
                                     : std::chrono::milliseconds(0));
    if (!quiet)
        flights->cut_off(in_flight == InFlight::settle);

    nng_socket sock = self->socket;
    nng_dialer dialer = self->dialer;
    self->socket = NNG_SOCKET_INITIALIZER;
    self->dialer = NNG_DIALER_INITIALIZER;
    auto close = [sock, dialer] {
        nng_dialer_close(dialer);
        nng_close(sock);
    };
    if (quiet && closes_under_way.load(std::memory_order_acquire) == 0) {
        close();
    } else {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        closes_under_way.fetch_add(1, std::memory_order_acq_rel);
        auto counted = [close] {
            close();
            closes_under_way.fetch_sub(1, std::memory_order_acq_rel);
        };
        try {
            run_bounded(counted, kCloseBound - spent);
        } catch (...) {
            closes_under_way.fetch_sub(1, std::memory_order_acq_rel);
            // No memory or no thread: close here and accept the wait.
            close();
        }
    }
    flights->forget_replies();
}

} // namespace vantor::client
