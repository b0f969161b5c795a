#include "inflight.h"

namespace vantord
{

using Clock = std::chrono::steady_clock;

namespace
{

Answer confirmed(int reason_code)
{
    // MQTT 5 reason codes of 0x80 and above refuse the publication; MQTT
    // 3.1.1 has no way to refuse and always reports 0.
    return Answer::acknowledged(reason_code < 0x80);
}

const Answer kTimedOut = Answer::error(
    kErrUnconfirmed, "the broker has not confirmed the publication within "
                     "2500 ms; vantord answers before the client's 3000 ms "
                     "receive timeout (the message may still be delivered)");

const Answer kMidReused = Answer::error(
    kErrUnconfirmed, "the broker has not confirmed the publication before "
                     "its MQTT message id came round again");

} // namespace

Inflight::Inflight(Finisher &finisher) : finisher_(finisher), slots_(65536) {}

Inflight::~Inflight()
{
    stop();
}

void Inflight::start()
{
    timer_ = std::thread([this] { run(); });
}

void Inflight::stop()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    timer_cv_.notify_all();
    if (timer_.joinable())
        timer_.join();
}

bool Inflight::reserve()
{
    if (count_.fetch_add(1, std::memory_order_relaxed) >= kMaxPending) {
        release(1);
        return false;
    }
    return true;
}

void Inflight::unreserve()
{
    release(1);
}

void Inflight::release(size_t n)
{
    if (count_.fetch_sub(n, std::memory_order_acq_rel) == n) {
        // Someone may be waiting for the last answer (shutdown); taking the
        // lock orders this notification after its check.
        std::lock_guard<std::mutex> lock(mu_);
        empty_cv_.notify_all();
    }
}

void Inflight::link(Pending *p)
{
    p->next = nullptr;
    p->prev = tail_;
    if (tail_ != nullptr)
        tail_->next = p;
    else
        head_ = p;
    tail_ = p;
}

void Inflight::unlink(Pending *p)
{
    if (p->prev != nullptr)
        p->prev->next = p->next;
    else
        head_ = p->next;
    if (p->next != nullptr)
        p->next->prev = p->prev;
    else
        tail_ = p->prev;
    p->prev = p->next = nullptr;
}

void Inflight::add(std::unique_ptr<Pending> p, uint16_t mid, uint64_t mark)
{
    std::unique_ptr<Pending> evicted;
    bool early = false;
    int early_reason = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        Slot &slot = slots_[mid];
        if (slot.early_seq > mark) {
            early = true;
            early_reason = slot.early_reason;
            slot.early_seq = 0;
        } else {
            // An id still taken means the counter came round while that
            // publication waited: the two can no longer be told apart.
            if (slot.waiting != nullptr) {
                unlink(slot.waiting);
                evicted.reset(slot.waiting);
            }
            p->mid = mid;
            wake = head_ == nullptr;
            slot.waiting = p.get();
            link(p.release());
        }
    }
    if (early) {
        finisher_.finish(std::move(p), confirmed(early_reason));
        release(1);
        return;
    }
    // The timer sleeps without a deadline while nothing waits.
    if (wake)
        timer_cv_.notify_all();
    if (evicted) {
        finisher_.finish(std::move(evicted), kMidReused);
        release(1);
    }
}

void Inflight::confirm(uint16_t mid, int reason_code)
{
    std::unique_ptr<Pending> p;
    {
        std::lock_guard<std::mutex> lock(mu_);
        Slot &slot = slots_[mid];
        if (slot.waiting == nullptr) {
            // Either a qos 0 publication, one already answered as timed
            // out, or one whose add() has not run yet: leave a note for
            // the last case.
            slot.early_seq = seq_.fetch_add(1, std::memory_order_acq_rel) + 1;
            slot.early_reason = reason_code;
            return;
        }
        p.reset(slot.waiting);
        slot.waiting = nullptr;
        unlink(p.get());
    }
    finisher_.finish(std::move(p), confirmed(reason_code));
    release(1);
}

bool Inflight::wait_empty(Clock::time_point until)
{
    std::unique_lock<std::mutex> lock(mu_);
    return empty_cv_.wait_until(lock, until, [this] {
        return count_.load(std::memory_order_acquire) == 0;
    });
}

// Answers every publication of a list taken out of the table, without the
// lock.
void Inflight::finish_list(Pending *list, const Answer &answer)
{
    while (list != nullptr) {
        std::unique_ptr<Pending> p(list);
        list = list->next;
        p->prev = p->next = nullptr;
        finisher_.finish(std::move(p), answer);
        release(1);
    }
}

void Inflight::fail_all(const Answer &answer)
{
    Pending *list = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        list = head_;
        for (Pending *p = head_; p != nullptr; p = p->next)
            slots_[p->mid].waiting = nullptr;
        head_ = tail_ = nullptr;
    }
    finish_list(list, answer);
}

void Inflight::fail_qos2(const Answer &answer)
{
    Pending *list = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        Pending *p = head_;
        while (p != nullptr) {
            Pending *next = p->next;
            if (p->qos == 2) {
                slots_[p->mid].waiting = nullptr;
                unlink(p);
                p->next = list;
                list = p;
            }
            p = next;
        }
    }
    finish_list(list, answer);
}

void Inflight::run()
{
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        if (head_ == nullptr) {
            timer_cv_.wait(lock);
            continue;
        }
        Clock::time_point now = Clock::now();
        if (head_->deadline > now) {
            // A copy: the head may be answered and freed while we sleep.
            Clock::time_point deadline = head_->deadline;
            timer_cv_.wait_until(lock, deadline);
            continue;
        }
        // Take every expired publication out under the lock, answer them
        // without it.
        Pending *expired = head_;
        Pending *last = head_;
        while (last->next != nullptr && last->next->deadline <= now)
            last = last->next;
        head_ = last->next;
        if (head_ != nullptr)
            head_->prev = nullptr;
        else
            tail_ = nullptr;
        last->next = nullptr;
        for (Pending *p = expired; p != nullptr; p = p->next)
            slots_[p->mid].waiting = nullptr;

        lock.unlock();
        while (expired != nullptr) {
            std::unique_ptr<Pending> p(expired);
            expired = expired->next;
            p->prev = p->next = nullptr;
            finisher_.finish(std::move(p), kTimedOut);
            release(1);
        }
        lock.lock();
    }
}

} // namespace vantord
