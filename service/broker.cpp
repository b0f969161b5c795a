#include "broker.h"

#include <cerrno>
#include <cstring>

#include "log.h"

namespace vantord
{

namespace
{

// libmosquitto packs the connection's own error numbers into MOSQ_ERR_ERRNO.
// Its own texts end in a full stop, which does not fit inside a log line.
std::string mosq_error(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    std::string text = mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

// An encrypted private key would make OpenSSL prompt on the terminal; a
// service must fail instead.
int no_key_password(char *, int, int, void *)
{
    return 0;
}

// How many qos 1 and 2 publications libmosquitto keeps on the wire at once;
// it queues the rest. MQTT 5 brokers announce what they take (receive
// maximum), which then replaces ours. MQTT 3.1.1 has no such announcement,
// and a broker over its limit may drop a qos 2 message while completing
// its handshake (mosquitto does, beyond its default max_inflight_messages
// of 20), so there the window stays at that common default.
constexpr int kSendWindowV5 = 65535;
constexpr int kSendWindowV311 = 20;

const Answer kQos2Lost = Answer::error(
    kErrUnconfirmed, "the connection to the MQTT broker was lost before it "
                     "confirmed this qos 2 publication");

// Short enough that a stop request is noticed promptly even while a TCP
// connect is pending; the loop wakes earlier for anything to send.
constexpr int kLoopTimeoutMs = 250;

} // namespace

Broker::Broker(const Config &config, Inflight &inflight)
    : config_(config), inflight_(inflight)
{
}

Broker::~Broker()
{
    stop();
    if (mosq_ != nullptr)
        mosquitto_destroy(mosq_);
}

std::string Broker::where() const
{
    return config_.broker_host + ":" + std::to_string(config_.broker_port);
}

bool Broker::start()
{
    const char *id =
        config_.client_id.empty() ? nullptr : config_.client_id.c_str();
    mosq_ = mosquitto_new(id, true, this);
    if (mosq_ == nullptr) {
        log(Level::error, "cannot create the MQTT client: %s",
            std::strerror(errno));
        return false;
    }
    // Our own thread drives the loop; this makes publishes from other
    // threads queue for it instead of writing to the socket themselves.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         config_.mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM,
                         config_.mqtt5 ? kSendWindowV5 : kSendWindowV311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, on_connect);
    mosquitto_disconnect_v5_callback_set(mosq_, on_disconnect);
    mosquitto_publish_v5_callback_set(mosq_, on_publish);
    mosquitto_log_callback_set(mosq_, on_log);

    int rc = MOSQ_ERR_SUCCESS;
    if (!config_.username.empty()) {
        rc = mosquitto_username_pw_set(
            mosq_, config_.username.c_str(),
            config_.has_password ? config_.password.c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            log(Level::error, "cannot use the broker user name: %s",
                mosq_error(rc).c_str());
            return false;
        }
    }
    if (!config_.cafile.empty() || !config_.capath.empty()) {
        auto opt = [](const std::string &s) {
            return s.empty() ? nullptr : s.c_str();
        };
        rc = mosquitto_tls_set(mosq_, opt(config_.cafile), opt(config_.capath),
                               opt(config_.certfile), opt(config_.keyfile),
                               no_key_password);
        if (rc != MOSQ_ERR_SUCCESS) {
            log(Level::error,
                "cannot use the TLS settings (cafile, capath, certfile, "
                "keyfile): %s",
                mosq_error(rc).c_str());
            return false;
        }
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void Broker::stop()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    stop_requested_.store(true, std::memory_order_release);
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

int Broker::publish(const Publication &pub, int *mid)
{
    return mosquitto_publish(mosq_, mid, pub.topic,
                             static_cast<int>(pub.payload_len), pub.payload,
                             pub.qos, pub.retain);
}

bool Broker::wait_backoff(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void Broker::attempt_failed(const char *why)
{
    if (quiet_)
        return;
    quiet_ = true;
    std::string detail;
    if (!detail_.empty())
        detail = " (" + detail_ + ")";
    log(Level::warning,
        "cannot connect to the MQTT broker at %s: %s%s; retrying with a "
        "back-off of up to %lld s",
        where().c_str(), why, detail.c_str(),
        static_cast<long long>(kMaxBackoff.count() / 1000));
}

void Broker::run()
{
    thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
    std::chrono::milliseconds delay = kMinBackoff;
    while (!stop_requested_.load(std::memory_order_acquire)) {
        reached_ = false;
        detail_.clear();
        int rc =
            mosquitto_connect_async(mosq_, config_.broker_host.c_str(),
                                    config_.broker_port, config_.keepalive);
        if (rc != MOSQ_ERR_SUCCESS) {
            attempt_failed(mosq_error(rc).c_str());
        } else {
            do {
                rc = mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
            } while (rc == MOSQ_ERR_SUCCESS &&
                     !stop_requested_.load(std::memory_order_acquire));
            if (!reached_ && rc != MOSQ_ERR_SUCCESS)
                attempt_failed(mosq_error(rc).c_str());
        }
        // A session that got going starts the back-off over.
        if (reached_)
            delay = kMinBackoff;
        if (stop_requested_.load(std::memory_order_acquire))
            break;
        if (!wait_backoff(delay))
            break;
        delay = std::min(delay * 2, kMaxBackoff);
    }
    // Says goodbye from this thread, which alone drives the connection:
    // the loop sends the DISCONNECT and then closes the socket. Bounded in
    // case the broker has stopped reading.
    if (connected() && mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) {
        for (int i = 0; i < 8 && connected(); i++) {
            if (mosquitto_loop(mosq_, kLoopTimeoutMs, 1) != MOSQ_ERR_SUCCESS)
                break;
        }
    }
    connected_.store(false, std::memory_order_release);
}

void Broker::on_connect(struct mosquitto *, void *obj, int rc, int,
                        const mosquitto_property *)
{
    auto *self = static_cast<Broker *>(obj);
    if (rc != 0) {
        std::string why = std::string("the broker refused the connection: ") +
                          (self->config_.mqtt5 ? mosquitto_reason_string(rc)
                                               : mosquitto_connack_string(rc));
        self->attempt_failed(why.c_str());
        return;
    }
    self->reached_ = true;
    self->quiet_ = false;
    self->connected_.store(true, std::memory_order_release);
    log(Level::notice, "connected to the MQTT broker at %s (MQTT %s)",
        self->where().c_str(), self->config_.mqtt5 ? "5" : "3.1.1");
}

void Broker::on_disconnect(struct mosquitto *, void *obj, int rc,
                           const mosquitto_property *)
{
    auto *self = static_cast<Broker *>(obj);
    if (!self->connected_.exchange(false, std::memory_order_acq_rel))
        return;
    // A qos 2 publication's PUBCOMP may now come from a new, clean session
    // that never received it: answer them all as unconfirmed instead.
    self->inflight_.fail_qos2(kQos2Lost);
    if (rc == 0)
        log(Level::notice, "disconnected from the MQTT broker at %s",
            self->where().c_str());
    else
        log(Level::warning,
            "lost the connection to the MQTT broker at %s: %s; reconnecting",
            self->where().c_str(), mosq_error(rc).c_str());
}

void Broker::on_log(struct mosquitto *, void *obj, int level, const char *text)
{
    // libmosquitto explains TLS failures (an untrusted certificate, say)
    // only through its log; keep the latest for the next failure report.
    // Publishing threads log through here too; only the broker thread's
    // lines are about connecting, and only it may touch detail_.
    auto *self = static_cast<Broker *>(obj);
    if (level != MOSQ_LOG_ERR && level != MOSQ_LOG_WARNING)
        return;
    if (self->thread_id_.load(std::memory_order_acquire) !=
        std::this_thread::get_id())
        return;
    self->detail_ = text;
}

void Broker::on_publish(struct mosquitto *, void *obj, int mid, int reason,
                        const mosquitto_property *)
{
    auto *self = static_cast<Broker *>(obj);
    self->inflight_.confirm(static_cast<uint16_t>(mid), reason);
}

} // namespace vantord
