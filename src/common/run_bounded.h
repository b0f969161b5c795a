// Running a call that may never return (see src/client/socket_close.cpp
// for the nng close that can) without letting it hold the caller forever.
#ifndef VANTOR_COMMON_RUN_BOUNDED_H
#define VANTOR_COMMON_RUN_BOUNDED_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vantor
{

// Runs work on a thread of its own and waits for it at most bound. True
// when it returned in time; false when it still runs, in the background,
// and then whatever it uses must outlive it. Throws what starting the
// thread throws (std::bad_alloc, std::system_error), before work began.
template <typename Work>
bool run_bounded(Work work, std::chrono::milliseconds bound)
{
    // Shared with the thread, which may outlive this call.
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<Done>();
    std::thread([work = std::move(work), state]() mutable {
        work();
        std::lock_guard<std::mutex> lock(state->mu);
        state->done = true;
        state->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(state->mu);
    return state->cv.wait_for(lock, bound, [&] { return state->done; });
}

} // namespace vantor

#endif
