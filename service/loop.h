// vantord's one event loop: descriptors, timers, and the end of each turn.
#ifndef VANTORD_LOOP_H
#define VANTORD_LOOP_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace vantord
{

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using std::chrono::milliseconds;

// Something that owns a descriptor registered with the loop.
class IoHandler
{
  public:
    virtual void on_io(uint32_t events) = 0;

  protected:
    ~IoHandler() = default;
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
    // Must be called before the descriptor is closed.
    void unwatch(int fd);

    // Runs task at (or soon after) when, on the loop. The id is never 0
    // and never reused, so cancelling a timer that already ran is safe.
    TimerId at(Time when, Task task);
    TimerId after(milliseconds delay, Task task)
    {
        return at(now() + delay, std::move(task));
    }
    void cancel(TimerId id);

    // Runs task at the end of the current turn, after every descriptor
    // and timer of the turn was handled: where work is batched.
    void at_turn_end(Task task);

    // The only call that may come from another thread: runs task on the
    // loop in its next turn.
    void post(Task task);

    // One turn: waits for descriptors at most until the next timer or
    // max_wait (negative: no bound but the timers), then handles what is
    // ready, the due timers, and the end-of-turn tasks.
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

    std::mutex posted_mu_;
    std::vector<Task> posted_; // guarded by posted_mu_
};

} // namespace vantord

#endif
