#include "flights.h"

#include <new>

#include <glib.h>

namespace vantor::client
{

Flights *Flights::create() noexcept
{
    void *mem = g_malloc0(sizeof(Flights));
    auto *f = new (mem) Flights;
    f->head_.prev = f->head_.next = &f->head_;
    return f;
}

void Flights::unref(std::unique_lock<std::mutex> &lock) noexcept
{
    if (--refs_ > 0)
        return;
    lock.unlock();
    this->~Flights();
    g_free(this);
}

void Flights::release() noexcept
{
    std::unique_lock<std::mutex> lock(mu_);
    unref(lock);
}

void Flights::track(Node *node) noexcept
{
    std::lock_guard<std::mutex> lock(mu_);
    node->next = &head_;
    node->prev = head_.prev;
    head_.prev->next = node;
    head_.prev = node;
    count_++;
    refs_++;
}

void Flights::untrack(Node *node, bool reply_may_follow) noexcept
{
    std::unique_lock<std::mutex> lock(mu_);
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = node->next = nullptr;
    reply_may_follow_ = reply_may_follow_ || reply_may_follow;
    if (--count_ == 0)
        idle_.notify_all();
    unref(lock);
}

void Flights::note_reply_may_follow() noexcept
{
    std::lock_guard<std::mutex> lock(mu_);
    reply_may_follow_ = true;
}

bool Flights::settle(std::chrono::milliseconds bound) noexcept
{
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait_for(lock, bound, [this] { return count_ == 0; });
    return count_ == 0 && !reply_may_follow_;
}

void Flights::cut_off(bool deleting) noexcept
{
    // nng_ctx_close fails the context's operation through nng's task
    // queue, never by running the job here, so the lock can be held: no
    // job can untrack itself, and free its node, meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    for (Node *n = head_.next; n != &head_; n = n->next) {
        n->cut_by_delete = deleting;
        nng_ctx_close(n->ctx);
    }
    if (count_ > 0)
        reply_may_follow_ = true;
}

void Flights::forget_replies() noexcept
{
    std::lock_guard<std::mutex> lock(mu_);
    reply_may_follow_ = false;
}

} // namespace vantor::client
