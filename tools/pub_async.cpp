#include "pub_async.h"

#include <chrono>

#include <string>

#include <glib.h>

#include "pub_message.h"

namespace
{

// Every publish ends within the library's send and receive timeouts (3 s
// each); a window that has not moved for much longer than that means the
// outcomes are lost, and waiting on would hang the tool.
constexpr auto kStallLimit = std::chrono::seconds(15);

} // namespace

AsyncPublisher::AsyncPublisher(Vantor *handle, const PubOptions &options,
                               PubReport &report)
    : handle_(handle), options_(options), report_(report),
      slots_(size_t(options.window))
{
    for (Slot &slot : slots_) {
        slot.owner = this;
        free_.push_back(&slot);
    }
}

bool AsyncPublisher::send(size_t number, std::string_view payload)
{
    Slot *slot;
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!stopped() && !wait(lock, slots_.size() - 1)) {
            stalled_ = true;
            if (first_failure_ == VANTOR_OK)
                first_failure_ = VANTOR_FAILED;
        }
        if (stopped())
            return false;
        slot = free_.back();
        free_.pop_back();
        slot->number = number;
    }

    // The outcome may arrive on another thread before this call returns;
    // the slot is already taken, so nothing here races with it.
    char *error = nullptr; // the library's text, ours to g_free
    int started;
    if (options_.has_properties()) {
        std::string why;
        VantorMessage *msg = pub_message(options_, payload, &why);
        if (msg == nullptr) {
            error = g_strdup(why.c_str());
            started = VANTOR_FAILED;
        } else {
            // The request is built before this returns: the message can go.
            started = Vantor_send_async(handle_, msg, &AsyncPublisher::on_sent,
                                        slot, &error);
            Vantor_message_free(msg);
        }
    } else {
        started = Vantor_publish_async_ex(
            handle_, options_.topic.c_str(), payload.data(), payload.size(),
            options_.qos, options_.retain, &AsyncPublisher::on_outcome, slot,
            &error);
    }
    if (started != VANTOR_OK) {
        // A start that failed never calls back: the slot is still ours.
        std::lock_guard<std::mutex> lock(mu_);
        settle(slot, started, 0, error);
    }
    g_free(error);
    // Also a failure that came back meanwhile stops the publishing before
    // the next payload is read.
    std::lock_guard<std::mutex> lock(mu_);
    return !stopped();
}

int AsyncPublisher::finish()
{
    std::unique_lock<std::mutex> lock(mu_);
    if (!wait(lock, 0) && first_failure_ == VANTOR_OK)
        first_failure_ = VANTOR_FAILED;
    return first_failure_;
}

void AsyncPublisher::on_outcome(int result, unsigned ack_flags, void *user_data)
{
    auto *slot = static_cast<Slot *>(user_data);
    AsyncPublisher *self = slot->owner;
    std::lock_guard<std::mutex> lock(self->mu_);
    // The service's error text stays with the library for asynchronous
    // publishes; only the result and the flags come back.
    self->settle(slot, result, ack_flags, nullptr);
}

void AsyncPublisher::on_sent(const VantorOutcome *outcome, void *user_data)
{
    auto *slot = static_cast<Slot *>(user_data);
    AsyncPublisher *self = slot->owner;
    std::lock_guard<std::mutex> lock(self->mu_);
    self->settle(slot, outcome->result, outcome->flags,
                 outcome->result == VANTOR_OK ? nullptr : outcome->text);
}

// Called with mu_ held.
bool AsyncPublisher::stopped() const
{
    return stalled_ || (first_failure_ != VANTOR_OK && !options_.keep_going);
}

// Called with mu_ held.
void AsyncPublisher::settle(Slot *slot, int result, unsigned ack_flags,
                            const char *text)
{
    report_.outcome(slot->number, result, ack_flags, text);
    if (result != VANTOR_OK && first_failure_ == VANTOR_OK)
        first_failure_ = result;
    free_.push_back(slot);
    settled_.notify_all();
}

// Waits, with mu_ held through lock, until at most max_in_flight publishes
// are outstanding. False when the outcomes stopped coming.
bool AsyncPublisher::wait(std::unique_lock<std::mutex> &lock,
                          size_t max_in_flight)
{
    auto in_flight = [this] { return slots_.size() - free_.size(); };
    while (in_flight() > max_in_flight) {
        size_t before = in_flight();
        if (settled_.wait_for(lock, kStallLimit,
                              [&] { return in_flight() < before; }))
            continue;
        if (!options_.quiet)
            g_printerr("vantor-pub: VANTOR_FAILED: no outcome for %zu "
                       "messages in %lld s\n",
                       in_flight(),
                       static_cast<long long>(kStallLimit.count()));
        return false;
    }
    return true;
}
