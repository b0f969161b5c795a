/*
 * Records the messages an MQTT broker delivers for one filter. libmosquitto's network thread runs
 * the static callbacks, which find their object through the user pointer and change subscribed_
 * and got_ under mu_; the constructor and wait_for sleep on cv_ until the state they need is
 * there.
 */
#include "subscriber.h"

#include <stdexcept>

#include <mosquitto.h>

Subscriber::Subscriber(int port, const std::string &filter)
{
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr)
        throw std::runtime_error("mosquitto_new failed");
    // Both callbacks are in place before the loop starts, so neither the confirmation nor an early
    // message is missed.
    mosquitto_subscribe_callback_set(mosq_, &Subscriber::on_subscribe);
    mosquitto_message_callback_set(mosq_, &Subscriber::on_message);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 2) !=
            MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("cannot subscribe to " + filter);
    std::unique_lock<std::mutex> lock(mu_);
    // Testing the flag covers a confirmation that came before this wait began.
    if (!cv_.wait_for(lock, kLongWait, [this] { return subscribed_; }))
        throw std::runtime_error("no SUBACK for " + filter);
}

Subscriber::~Subscriber()
{
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
}

std::vector<Received> Subscriber::wait_for(size_t n, milliseconds bound)
{
    std::unique_lock<std::mutex> lock(mu_);
    // The result is ignored: at the bound the caller gets fewer than n messages and judges that
    // itself.
    cv_.wait_for(lock, bound, [&] { return got_.size() >= n; });
    return got_;
}

void Subscriber::on_subscribe(mosquitto *, void *self, int, int, const int *)
{
    auto *sub = static_cast<Subscriber *>(self);
    std::lock_guard<std::mutex> lock(sub->mu_);
    sub->subscribed_ = true;
    sub->cv_.notify_all();
}

void Subscriber::on_message(mosquitto *, void *self,
                            const mosquitto_message *msg)
{
    auto *sub = static_cast<Subscriber *>(self);
    std::lock_guard<std::mutex> lock(sub->mu_);
    std::string payload;
    if (msg->payloadlen > 0)
        payload.assign(static_cast<const char *>(msg->payload),
                       size_t(msg->payloadlen));
    sub->got_.push_back({msg->topic, payload, msg->qos, msg->retain});
    sub->cv_.notify_all();
}
