// Design notes
//
// vantord runs on one thread, this loop's. It owns every descriptor of the
// service: the listening socket, each client connection, the broker
// connection, the signal descriptor and the eventfd below. The rest of the
// service is plain single-threaded code called from here, so none of it
// takes a lock; the one exception is post(), through which the broker
// session's connector thread (it runs the calls of libmosquitto that
// block: name resolution, a TLS context) hands its result back.
//
// Invariants:
// - Handlers run one at a time, on the loop thread, never re-entered.
// - Each turn runs, in this order: the ready descriptors, in the order
//   epoll gives them (posted tasks run here, when the eventfd is among
//   them); the timers due when this step starts; the end-of-turn tasks,
//   those they add included; then the handlers retired in the turn are
//   freed. Replies produced anywhere in the turn are written by an
//   end-of-turn task, once per connection.
// - A handler's descriptor is closed through the loop (close(), retire()),
//   which unwatches it at once. The events of one batch are fetched before any
//   runs, so the batch may still hold one for a handler that an earlier
//   event of it closed or retired: each handler carries the number of the
//   batch it was closed in, and its events in that batch are dropped. A
//   retired handler is freed only after the last step of the turn, so the
//   check never reads freed memory; no owner frees a handler of a watched
//   descriptor itself. The check is one compare per event.
// - Timer ids are never reused; cancel() of a timer that ran is a no-op.
//   A timer never runs inside at(): one set for the past by a handler of
//   the ready descriptors runs with the turn's due timers, one set by a
//   timer or an end-of-turn task in the next turn.
// - The loop sleeps only in epoll_wait, bounded by the earliest timer: no
//   polling, no busy waiting.
// - Under a systemd watchdog, WATCHDOG=1 goes out from one of its timers
//   (notify.*): a loop that stops turning stops telling systemd it lives.
//   What vantord tells systemd is only ever sent from this thread.
#include "loop.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vantord
{

// Drains the eventfd that post() writes.
class Loop::Wake final : public IoHandler
{
  public:
    explicit Wake(Loop &loop) : loop_(loop) {}
    void on_io(uint32_t) override
    {
        uint64_t n = 0;
        ssize_t r = read(loop_.wakefd_, &n, sizeof n);
        (void)r;
        loop_.run_posted();
    }

  private:
    Loop &loop_;
};

namespace
{
constexpr int kMaxEvents = 256;
} // namespace

Loop::Loop(std::function<Time()> now) : now_(std::move(now))
{
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epfd_ >= 0 && wakefd_ >= 0) {
        auto *wake = new Wake(*this);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = static_cast<IoHandler *>(wake);
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) {
            delete wake;
            ::close(wakefd_);
            wakefd_ = -1;
        } else {
            wake_ = wake;
        }
    }
}

Loop::~Loop()
{
    // Retired outside a turn, or in the last one, which did not end.
    free_retired();
    if (wakefd_ >= 0)
        ::close(wakefd_);
    if (epfd_ >= 0)
        ::close(epfd_);
    delete wake_;
}

bool Loop::watch(int fd, uint32_t events, IoHandler *handler)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = handler;
    return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool Loop::rewatch(int fd, uint32_t events, IoHandler *handler)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = handler;
    return epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Loop::unwatch(int fd)
{
    if (fd >= 0)
        epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void Loop::close(int fd, IoHandler *handler)
{
    if (fd >= 0) {
        unwatch(fd);
        ::close(fd);
    }
    if (handler != nullptr)
        handler->closed_in_ = batch_;
}

void Loop::retire(int fd, std::unique_ptr<IoHandler> handler)
{
    close(fd, handler.get());
    if (handler != nullptr)
        retired_.push_back(std::move(handler));
}

Loop::TimerId Loop::at(Time when, Task task)
{
    TimerId id = next_timer_++;
    timers_.emplace(std::make_pair(when, id), std::move(task));
    timer_at_.emplace(id, when);
    return id;
}

void Loop::cancel(TimerId id)
{
    auto it = timer_at_.find(id);
    if (it == timer_at_.end())
        return;
    timers_.erase(std::make_pair(it->second, id));
    timer_at_.erase(it);
}

void Loop::at_turn_end(Task task)
{
    turn_end_.push_back(std::move(task));
}

void Loop::post(Task task)
{
    {
        std::lock_guard<std::mutex> lock(posted_mu_);
        posted_.push_back(std::move(task));
    }
    uint64_t one = 1;
    ssize_t r = write(wakefd_, &one, sizeof one);
    (void)r;
}

void Loop::run_posted()
{
    std::vector<Task> tasks;
    {
        std::lock_guard<std::mutex> lock(posted_mu_);
        tasks.swap(posted_);
    }
    for (Task &t : tasks)
        t();
}

void Loop::run_timers()
{
    // Only what is due when this starts: a timer that sets another one
    // due at once gets it in the next turn.
    Time now = now_();
    TimerId last = next_timer_;
    while (!timers_.empty()) {
        auto it = timers_.begin();
        if (it->first.first > now || it->first.second >= last)
            break;
        Task task = std::move(it->second);
        timer_at_.erase(it->first.second);
        timers_.erase(it);
        task();
    }
}

void Loop::run_turn_end()
{
    // Tasks may add tasks (a flush that closes a connection): run them all.
    while (!turn_end_.empty()) {
        std::vector<Task> tasks;
        tasks.swap(turn_end_);
        for (Task &t : tasks)
            t();
    }
}

void Loop::free_retired()
{
    // A destructor may retire another handler: freed here all the same.
    while (!retired_.empty()) {
        std::vector<std::unique_ptr<IoHandler>> gone;
        gone.swap(retired_);
    }
}

void Loop::turn(milliseconds max_wait)
{
    int timeout = -1;
    if (!timers_.empty()) {
        auto until = timers_.begin()->first.first - now_();
        // Rounded up: waking a millisecond early would spin until due.
        auto ms = std::chrono::ceil<milliseconds>(until).count();
        timeout =
            ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, INT_MAX));
    }
    if (max_wait.count() >= 0 && (timeout < 0 || max_wait.count() < timeout))
        timeout = static_cast<int>(max_wait.count());
    if (!turn_end_.empty() || !retired_.empty())
        timeout = 0;

    epoll_event events[kMaxEvents];
    int n = epoll_wait(epfd_, events, kMaxEvents, timeout);
    uint64_t batch = ++batch_;
    for (int i = 0; i < n; i++) {
        auto *h = static_cast<IoHandler *>(events[i].data.ptr);
        if (h->closed_in_ != batch)
            h->on_io(events[i].events);
    }
    run_timers();
    run_turn_end();
    free_retired();
}

void Loop::run()
{
    while (!stopping_)
        turn();
}

} // namespace vantord
