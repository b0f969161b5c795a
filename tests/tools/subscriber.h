// An MQTT subscriber on the test's broker, recording what it delivers.
#ifndef VANTOR_TESTS_TOOLS_SUBSCRIBER_H
#define VANTOR_TESTS_TOOLS_SUBSCRIBER_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "process.h"

struct mosquitto;
struct mosquitto_message;

struct Received {
    std::string topic;
    std::string payload;
    int qos;
    bool retain;
};

class Subscriber
{
  public:
    // Connects, subscribes to filter at qos 2 (so each message keeps the
    // qos it was published with) and returns once the broker confirmed.
    Subscriber(int port, const std::string &filter);
    ~Subscriber();
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    // Waits until n messages have arrived, at most bound, and returns all
    // that arrived.
    std::vector<Received> wait_for(size_t n, milliseconds bound = kLongWait);

  private:
    static void on_subscribe(mosquitto *, void *, int, int, const int *);
    static void on_message(mosquitto *, void *, const mosquitto_message *);

    mosquitto *mosq_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool subscribed_ = false;
    std::vector<Received> got_;
};

#endif
