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
// A dialer can stop redialing. When the service is killed, its
// connections are reset a moment before its listening socket goes: a REQ
// socket redials at once, its connection lands in the listener's queue of
// the dying process and is reset in turn, and now and then (seen about
// one kill in three under AddressSanitizer, with eight sockets) nng's
// dialer then tries no more: no connect() follows, its statistics show
// two errors and no connection, and every later call on the handle fails
// ("Sending fails"), the request in flight too, although the next vantord
// listens. So each socket's connections are counted (pipe callbacks), and
// once it has been without one for kRedialAfter its dialer is closed and
// a new one started, non-blocking, which redials as nng does; again every
// kRedialAfter while none comes. The REQ protocol then resends the request
// in flight on the new connection. A dialer that was still redialing
// loses nothing by being replaced.
//
// Every other use of nng in the library is nng's documented one.
#include "socket_close.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "flights.h"
#include "run_bounded.h"
#include "wire.h"

namespace vantor::client
{

namespace
{

// Closes handed to a thread of their own that have not returned yet: one
// of them stuck in nng stops every later close too.
std::atomic<int> closes_under_way{0};

// The sockets kept dialled, by id: what nng's callbacks and timers reach,
// process-wide so that none of them ever touches a handle's memory.
struct Watched {
    nng_aio *timer = nullptr; // fires kRedialAfter after the last pipe went
    nng_dialer dialer = NNG_DIALER_INITIALIZER; // of the latest pipe
    int pipes = 0;
    bool armed = false;
};
std::mutex watched_mu;
std::unordered_map<uint32_t, Watched> &watched()
{
    static auto *sockets = new std::unordered_map<uint32_t, Watched>();
    return *sockets;
}

void arm(Watched &w) noexcept
{
    if (!w.armed) {
        w.armed = true;
        nng_sleep_aio(static_cast<nng_duration>(kRedialAfter.count()), w.timer);
    }
}

void on_pipe(nng_pipe pipe, nng_pipe_ev ev, void *) noexcept
{
    std::lock_guard<std::mutex> lock(watched_mu);
    auto it = watched().find(nng_pipe_socket(pipe).id);
    if (it == watched().end())
        return;
    Watched &w = it->second;
    if (ev == NNG_PIPE_EV_ADD_POST) {
        w.pipes++;
        w.dialer = nng_pipe_dialer(pipe);
    } else {
        // A pipe closed before it was added is removed without having
        // been counted.
        if (w.pipes > 0)
            w.pipes--;
        if (w.pipes == 0)
            arm(w);
    }
}

// The timer of a socket: no connection came back in time, so the socket
// gets a new dialer in place of the one it had.
void on_quiet(void *arg) noexcept
{
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    nng_dialer old = NNG_DIALER_INITIALIZER;
    {
        std::lock_guard<std::mutex> lock(watched_mu);
        auto it = watched().find(id);
        if (it == watched().end())
            return;
        Watched &w = it->second;
        w.armed = false;
        if (w.pipes > 0 || nng_aio_result(w.timer) != 0)
            return;
        old = w.dialer;
        w.dialer = NNG_DIALER_INITIALIZER;
    }
    // Outside the lock: closing a dialer waits for its callbacks, and a
    // pipe callback takes the lock. close_socket waits for this callback
    // before it closes the socket, so the socket is still open here.
    if (old.id != 0)
        nng_dialer_close(old);
    nng_socket sock;
    sock.id = id;
    nng_dialer next = NNG_DIALER_INITIALIZER;
    if (nng_dial(sock, vantor::wire::kServiceUrl, &next, NNG_FLAG_NONBLOCK) !=
        0)
        next = NNG_DIALER_INITIALIZER;
    std::lock_guard<std::mutex> lock(watched_mu);
    auto it = watched().find(id);
    if (it == watched().end())
        return;
    if (it->second.dialer.id == 0)
        it->second.dialer = next;
    if (it->second.pipes == 0)
        arm(it->second);
}

} // namespace

int keep_dialled(nng_socket sock) noexcept
{
    nng_aio *timer = nullptr;
    int rv = nng_aio_alloc(
        &timer, on_quiet,
        reinterpret_cast<void *>(static_cast<uintptr_t>(sock.id)));
    if (rv != 0)
        return rv;
    try {
        std::lock_guard<std::mutex> lock(watched_mu);
        watched()[sock.id].timer = timer;
    } catch (...) {
        nng_aio_free(timer);
        return NNG_ENOMEM;
    }
    for (nng_pipe_ev ev : {NNG_PIPE_EV_ADD_POST, NNG_PIPE_EV_REM_POST}) {
        rv = nng_pipe_notify(sock, ev, on_pipe, nullptr);
        if (rv != 0)
            return rv;
    }
    return 0;
}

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
    // No new dialer from here on; a timer's callback under way ends first.
    nng_aio *timer = nullptr;
    {
        std::lock_guard<std::mutex> lock(watched_mu);
        auto it = watched().find(sock.id);
        if (it != watched().end()) {
            timer = it->second.timer;
            watched().erase(it);
        }
    }
    if (timer != nullptr)
        nng_aio_free(timer);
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
