// The one MQTT connection: a libmosquitto client driven by a thread of its
// own, which connects, keeps the connection alive, reconnects with a
// bounded exponential back-off, and reports the broker's confirmations to
// Inflight. Every libmosquitto callback runs on that thread.
#ifndef VANTORD_BROKER_H
#define VANTORD_BROKER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <mosquitto.h>

#include "config.h"
#include "inflight.h"
#include "publication.h"

namespace vantord
{

class Broker
{
  public:
    static constexpr std::chrono::milliseconds kMinBackoff{500};
    static constexpr std::chrono::milliseconds kMaxBackoff{30000};

    Broker(const Config &config, Inflight &inflight);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Sets the client up (logging what is wrong) and starts connecting.
    bool start();
    // Disconnects cleanly and stops the thread.
    void stop();

    bool connected() const
    {
        return connected_.load(std::memory_order_acquire);
    }

    // Hands a publication to libmosquitto, which copies what it needs;
    // *mid receives its message id. Safe from any thread. Returns a
    // libmosquitto error code.
    int publish(const Publication &pub, int *mid);

  private:
    void run();
    bool wait_backoff(std::chrono::milliseconds delay);
    void attempt_failed(const char *why);
    std::string where() const;

    static void on_connect(struct mosquitto *, void *self, int rc, int flags,
                           const mosquitto_property *);
    static void on_disconnect(struct mosquitto *, void *self, int rc,
                              const mosquitto_property *);
    static void on_publish(struct mosquitto *, void *self, int mid, int reason,
                           const mosquitto_property *);
    static void on_log(struct mosquitto *, void *self, int level,
                       const char *text);

    const Config &config_;
    Inflight &inflight_;
    struct mosquitto *mosq_ = nullptr;
    std::atomic<bool> connected_{false};

    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false; // guarded by mu_
    std::atomic<bool> stop_requested_{false};
    std::thread thread_;
    std::atomic<std::thread::id> thread_id_{};

    // Broker thread only.
    bool quiet_ = false;   // a failed attempt was logged: no more until up
    bool reached_ = false; // this attempt got a CONNACK accepting us
    std::string detail_;   // libmosquitto's last complaint in this attempt
};

} // namespace vantord

#endif
