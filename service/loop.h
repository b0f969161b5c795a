// vantord's one event loop: descriptors, timers, and the end of each turn.
#ifndef VANTORD_LOOP_H
#define VANTORD_LOOP_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vantord
{

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using std::chrono::milliseconds;

class Loop;

// Something that owns a descriptor registered with the loop.
class IoHandler
{
  public:
    virtual ~IoHandler() = default;
    virtual void on_io(uint32_t events) = 0;

  private:
    friend class Loop;
    // The batch of events in which its descriptor was closed through the
    // loop: what is left of that batch for it is dropped.
    uint64_t closed_in_ = 0;
};

class Loop
{
  public:
    using TimerId = uint64_t;
    using Task = std::function<void()>;

    // now: the clock every timer is measured against; tests pass a fake.
    explicit Loop(std::function<Time()> now = Clock::now);
    ~Loop();
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    // False (with errno) when the kernel refused the epoll or eventfd.
    bool ok() const
    {
        return epfd_ >= 0 && wakefd_ >= 0;
    }

    Time now() const
    {
        return now_();
    }

    // Level-triggered interest in fd; events are EPOLLIN, EPOLLOUT, ...
    bool watch(int fd, uint32_t events, IoHandler *handler);
    bool rewatch(int fd, uint32_t events, IoHandler *handler);
    // Must be called before the descriptor is closed; close() below does
    // both, and is the way for a handler whose events may be pending.
    void unwatch(int fd);

    // Unwatches fd and closes it (fd < 0: neither); whatever of handler's
    // events is still in this turn's batch is dropped, so a handler that
    // watches one descriptor hears nothing more of the one it closed,
    // even when it watches a new one within the turn.
    void close(int fd, IoHandler *handler);
    // close(fd, handler), and the loop takes handler and frees it at the
    // end of the turn, after the end-of-turn tasks: whoever is done with a
    // handler whose events may be in this turn's batch hands it here
    // rather than deleting it.
    void retire(int fd, std::unique_ptr<IoHandler> handler);

    // Runs task at (or soon after) when, on the loop. The id is never 0
    // and never reused, so cancelling a timer that already ran is safe.
    TimerId at(Time when, Task task);
    TimerId after(milliseconds delay, Task task)
    {
        return at(now() + delay, std::move(task));
    }
    void cancel(TimerId id);

    // Runs task at the end of the current turn, after every descriptor
    // and timer of the turn was handled: where work is batched. A task
    // added by one of them runs in the same turn.
    void at_turn_end(Task task);

    // The only call that may come from another thread: runs task on the
    // loop in its next turn, among the ready descriptors (the eventfd).
    void post(Task task);

    // One turn: waits for descriptors at most until the next timer or
    // max_wait (negative: no bound but the timers), then handles what is
    // ready (posted tasks with it), the due timers, the end-of-turn tasks,
    // and frees what was retired.
    void turn(milliseconds max_wait = milliseconds(-1));

    // Turns until stop().
    void run();
    void stop()
    {
        stopping_ = true;
    }

    // For tests driving a fake clock: runs the timers due now and the
    // end-of-turn tasks, without waiting.
    void run_due()
    {
        turn(milliseconds(0));
    }

  private:
    class Wake;
    void run_timers();
    void run_turn_end();
    void run_posted();
    void free_retired();

    std::function<Time()> now_;
    int epfd_ = -1;
    int wakefd_ = -1;
    Wake *wake_ = nullptr;
    bool stopping_ = false;

    // Ordered by time, then by id: timers due together run in the order
    // they were set.
    std::map<std::pair<Time, TimerId>, Task> timers_;
    std::map<TimerId, Time> timer_at_;
    TimerId next_timer_ = 1;
    std::vector<Task> turn_end_;
    // Numbers the batches of events; 0 before the first.
    uint64_t batch_ = 0;
    std::vector<std::unique_ptr<IoHandler>> retired_;

    std::mutex posted_mu_;
    std::vector<Task> posted_; // guarded by posted_mu_
};

} // namespace vantord

#endif
