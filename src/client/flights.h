// The asynchronous publishes in flight on a handle, so that closing the
// handle's socket can wait a moment for their answers, or cut them off,
// before nng closes it (see socket_close.cpp for why that matters).
#ifndef VANTOR_CLIENT_FLIGHTS_H
#define VANTOR_CLIENT_FLIGHTS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <nng/nng.h>

namespace vantor::client
{

class Flights
{
  public:
    // One exchange in flight, kept inside its job.
    struct Node {
        Node *prev = nullptr;
        Node *next = nullptr;
        nng_ctx ctx = NNG_CTX_INITIALIZER;
        // Set, under the lock, before a cut_off of a handle being deleted
        // closes the context.
        bool cut_by_delete = false;
    };

    // Belongs to its handle, and to every exchange tracked on it until that
    // exchange is over: the last of them frees it. GLib ends the process
    // when memory runs out, as for the handle itself.
    static Flights *create() noexcept;
    // The handle lets go of it.
    void release() noexcept;

    // An exchange of this context starts.
    void track(Node *node) noexcept;
    // Its exchange is over: answered, or failed. reply_may_follow tells
    // that the service may still send a reply for it (nothing came, or it
    // took so long that nng resent the request and the resend may be
    // answered too). Nothing of this object may be touched by the exchange
    // afterwards.
    void untrack(Node *node, bool reply_may_follow) noexcept;

    // A synchronous exchange gave up on, or outlasted, a reply that may
    // still come.
    void note_reply_may_follow() noexcept;

    // Waits up to bound for every tracked exchange to be over; true when
    // none is left and no reply may still be on its way.
    bool settle(std::chrono::milliseconds bound) noexcept;
    // Closes the context of every exchange still tracked: each fails at
    // once, on nng's threads. Replies to them may still arrive. deleting
    // marks each as cut off by the handle's deletion.
    void cut_off(bool deleting) noexcept;
    // For the next socket of the handle: nothing is owed on it yet.
    void forget_replies() noexcept;

  private:
    Flights() = default;
    void unref(std::unique_lock<std::mutex> &lock) noexcept;

    std::mutex mu_;
    std::condition_variable idle_;
    Node head_; // of a circular list, empty when it points at itself
    size_t count_ = 0;
    size_t refs_ = 1; // the handle's, and one per tracked exchange
    bool reply_may_follow_ = false;
};

} // namespace vantor::client

#endif
