// A minimal stand-in for the service, for measuring the client alone: a
// REP0 socket whose workers answer every request at once with the same
// positive acknowledgement, reusing the request's message for the reply.
#ifndef VANTOR_BENCH_REP_SERVER_H
#define VANTOR_BENCH_REP_SERVER_H

#include <atomic>
#include <cstdint>
#include <vector>

#include <nng/nng.h>

namespace vantor::bench
{

class RepServer
{
  public:
    // Listens on url; aborts the program when it cannot. No worker runs
    // yet: until start_workers, requests wait in the transport.
    explicit RepServer(const char *url);
    ~RepServer();
    RepServer(const RepServer &) = delete;
    RepServer &operator=(const RepServer &) = delete;

    // Starts n workers, each with its own context and aio.
    void start_workers(int n);
    // Stops and releases every worker; requests arriving later wait.
    void stop_workers();

    long answered() const
    {
        return answered_.load(std::memory_order_relaxed);
    }

  private:
    struct Worker {
        RepServer *server;
        nng_ctx ctx;
        nng_aio *aio;
        bool sending;
    };
    static void on_event(void *arg);

    nng_socket sock_;
    std::vector<uint8_t> reply_; // acknowledgement body and type trailer
    std::vector<Worker *> workers_;
    std::atomic<long> answered_{0};
};

} // namespace vantor::bench

#endif
