// The MQTT side of the end-to-end benchmark, with libmosquitto: the
// subscriber that counts what the broker delivers, and the client that
// publishes to the broker directly, which vantord is compared with.
#ifndef VANTOR_BENCH_MQTT_DIRECT_H
#define VANTOR_BENCH_MQTT_DIRECT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <semaphore.h>

struct mosquitto;
struct mosquitto_message;

namespace vantor::bench
{

using Clock = std::chrono::steady_clock;

// Topic of phase n: every phase publishes on its own topic, so that late
// arrivals of one never count for the next.
std::string phase_topic(int phase);

// Subscribes to every phase topic at qos 0 and counts arrivals per phase,
// noting when the latest arrived.
class Subscriber
{
  public:
    static constexpr int kPhases = 128;

    Subscriber() = default;
    ~Subscriber();
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    // Connects and returns once the broker has confirmed the subscription.
    bool start(int port);
    void stop();

    // Waits until phase has seen n messages, at most timeout_ms; *last
    // receives the arrival time of the latest. False on timeout.
    bool wait_for(int phase, long n, int timeout_ms, Clock::time_point *last);
    long count(int phase) const;

  private:
    static void on_subscribe(mosquitto *, void *, int, int, const int *);
    static void on_message(mosquitto *, void *, const mosquitto_message *);

    mosquitto *mosq_ = nullptr;
    std::atomic<bool> subscribed_{false};
    std::atomic<long> counts_[kPhases] = {};
    std::atomic<int64_t> last_ns_[kPhases] = {};
};

// One libmosquitto client publishing straight to the broker.
class DirectPublisher
{
  public:
    DirectPublisher() = default;
    ~DirectPublisher();
    DirectPublisher(const DirectPublisher &) = delete;
    DirectPublisher &operator=(const DirectPublisher &) = delete;

    // window: the client's in-flight window for qos 1 and 2
    // (MOSQ_OPT_SEND_MAXIMUM), 20 by default in libmosquitto.
    bool connect(int port, int window);
    void disconnect();

    // Publishes n messages keeping at most in_flight of them unconfirmed
    // (for qos 0, not yet written), so 1 waits for each; returns the
    // seconds until the last was confirmed, or a negative value on failure.
    double run(const std::string &topic, const std::vector<uint8_t> &payload,
               int qos, long n, int in_flight);

  private:
    static void on_connect(mosquitto *, void *, int);
    static void on_publish(mosquitto *, void *, int);

    mosquitto *mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<long> confirmed_{0};
    sem_t slots_;
    bool have_slots_ = false;
};

// One libmosquitto client without its thread, publishing at qos 1 and
// waiting for each PUBACK on its own socket: the broker's round trip with
// as little around it as a client can have, no thread hand-off included.
class RoundTrip
{
  public:
    RoundTrip() = default;
    ~RoundTrip();
    RoundTrip(const RoundTrip &) = delete;
    RoundTrip &operator=(const RoundTrip &) = delete;

    bool connect(int port);
    void disconnect();
    // n publications one after the other; the nanoseconds from each
    // mosquitto_publish to its PUBACK are appended to *latency. False
    // when the connection failed or a PUBACK took more than a second.
    bool run(const std::string &topic, const std::vector<uint8_t> &payload,
             long n, std::vector<double> *latency);

  private:
    // Waits up to timeout_ms for the socket and lets libmosquitto read
    // and write; false when the connection failed.
    bool step(int timeout_ms);
    static void on_connect(mosquitto *, void *, int);
    static void on_publish(mosquitto *, void *, int);

    mosquitto *mosq_ = nullptr;
    bool connected_ = false;
    bool confirmed_ = false;
};

} // namespace vantor::bench

#endif
