#include "mqtt_direct.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <poll.h>

#include <mosquitto.h>

namespace vantor::bench
{

namespace
{

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               Clock::now().time_since_epoch())
        .count();
}

// Polls cond every millisecond for at most timeout_ms.
template <typename Cond> bool wait_until(Cond cond, int timeout_ms)
{
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A clean-session client with Nagle off, as every client here is.
mosquitto *new_client(void *userdata)
{
    mosquitto_lib_init();
    mosquitto *mosq = mosquitto_new(nullptr, true, userdata);
    if (mosq != nullptr)
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    return mosq;
}

} // namespace

std::string phase_topic(int phase)
{
    return "bench/e2e/" + std::to_string(phase);
}

Subscriber::~Subscriber()
{
    stop();
}

bool Subscriber::start(int port)
{
    mosq_ = new_client(this);
    if (mosq_ == nullptr)
        return false;
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
        return false;
    if (mosquitto_subscribe(mosq_, nullptr, "bench/e2e/+", 0) !=
        MOSQ_ERR_SUCCESS)
        return false;
    return wait_until([this] { return subscribed_.load(); }, 5000);
}

void Subscriber::stop()
{
    if (mosq_ == nullptr)
        return;
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

void Subscriber::on_subscribe(mosquitto *, void *obj, int, int, const int *)
{
    static_cast<Subscriber *>(obj)->subscribed_ = true;
}

void Subscriber::on_message(mosquitto *, void *obj,
                            const struct mosquitto_message *msg)
{
    auto *self = static_cast<Subscriber *>(obj);
    const char *last = std::strrchr(msg->topic, '/');
    if (last == nullptr)
        return;
    int phase = std::atoi(last + 1);
    if (phase < 0 || phase >= kPhases)
        return;
    self->last_ns_[phase].store(now_ns(), std::memory_order_relaxed);
    self->counts_[phase].fetch_add(1, std::memory_order_release);
}

bool Subscriber::wait_for(int phase, long n, int timeout_ms,
                          Clock::time_point *last)
{
    bool ok = wait_until([&] { return count(phase) >= n; }, timeout_ms);
    *last = Clock::time_point(std::chrono::nanoseconds(
        last_ns_[phase].load(std::memory_order_relaxed)));
    return ok;
}

long Subscriber::count(int phase) const
{
    return counts_[phase].load(std::memory_order_acquire);
}

DirectPublisher::~DirectPublisher()
{
    disconnect();
}

bool DirectPublisher::connect(int port, int window)
{
    mosq_ = new_client(this);
    if (mosq_ == nullptr)
        return false;
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, window);
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_publish_callback_set(mosq_, on_publish);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
        return false;
    return wait_until([this] { return connected_.load(); }, 5000);
}

void DirectPublisher::disconnect()
{
    if (mosq_ != nullptr) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    if (have_slots_) {
        sem_destroy(&slots_);
        have_slots_ = false;
    }
}

void DirectPublisher::on_connect(mosquitto *, void *obj, int rc)
{
    if (rc == 0)
        static_cast<DirectPublisher *>(obj)->connected_ = true;
}

void DirectPublisher::on_publish(mosquitto *, void *obj, int)
{
    auto *self = static_cast<DirectPublisher *>(obj);
    self->confirmed_.fetch_add(1, std::memory_order_release);
    sem_post(&self->slots_);
}

double DirectPublisher::run(const std::string &topic,
                            const std::vector<uint8_t> &payload, int qos,
                            long n, int in_flight)
{
    if (have_slots_)
        sem_destroy(&slots_);
    sem_init(&slots_, 0, unsigned(in_flight));
    have_slots_ = true;
    confirmed_ = 0;
    auto t0 = Clock::now();
    for (long i = 0; i < n; i++) {
        while (sem_wait(&slots_) != 0 && errno == EINTR) {
        }
        int rc =
            mosquitto_publish(mosq_, nullptr, topic.c_str(),
                              int(payload.size()), payload.data(), qos, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "mosquitto_publish: %s\n",
                         mosquitto_strerror(rc));
            return -1;
        }
    }
    if (!wait_until([&] { return confirmed_.load() >= n; }, 30000))
        return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

RoundTrip::~RoundTrip()
{
    disconnect();
}

bool RoundTrip::connect(int port)
{
    mosq_ = new_client(this);
    if (mosq_ == nullptr)
        return false;
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_publish_callback_set(mosq_, on_publish);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
        return false;
    auto until = Clock::now() + std::chrono::seconds(5);
    while (!connected_) {
        if (Clock::now() > until || !step(100))
            return false;
    }
    return true;
}

void RoundTrip::disconnect()
{
    if (mosq_ == nullptr)
        return;
    mosquitto_disconnect(mosq_);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

bool RoundTrip::step(int timeout_ms)
{
    pollfd p{mosquitto_socket(mosq_), POLLIN, 0};
    if (p.fd < 0)
        return false;
    if (mosquitto_want_write(mosq_))
        p.events |= POLLOUT;
    if (poll(&p, 1, timeout_ms) < 0 && errno != EINTR)
        return false;
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
        mosquitto_loop_read(mosq_, 1) != MOSQ_ERR_SUCCESS)
        return false;
    if ((p.revents & POLLOUT) != 0 &&
        mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS)
        return false;
    return true;
}

bool RoundTrip::run(const std::string &topic,
                    const std::vector<uint8_t> &payload, long n,
                    std::vector<double> *latency)
{
    for (long i = 0; i < n; i++) {
        confirmed_ = false;
        auto t0 = Clock::now();
        if (mosquitto_publish(mosq_, nullptr, topic.c_str(),
                              int(payload.size()), payload.data(), 1,
                              false) != MOSQ_ERR_SUCCESS)
            return false;
        auto until = t0 + std::chrono::seconds(1);
        while (!confirmed_) {
            if (Clock::now() > until || !step(1000))
                return false;
        }
        latency->push_back(
            std::chrono::duration<double, std::nano>(Clock::now() - t0)
                .count());
    }
    return true;
}

void RoundTrip::on_connect(mosquitto *, void *obj, int rc)
{
    if (rc == 0)
        static_cast<RoundTrip *>(obj)->connected_ = true;
}

void RoundTrip::on_publish(mosquitto *, void *obj, int)
{
    static_cast<RoundTrip *>(obj)->confirmed_ = true;
}

} // namespace vantor::bench
