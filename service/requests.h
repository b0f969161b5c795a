// The nng side: a raw REP socket whose every received request carries its
// route (pipe and request id), so that any number of requests from any
// number of clients are in progress at once and each is answered when its
// outcome is known, in whatever order that happens.
#ifndef VANTORD_REQUESTS_H
#define VANTORD_REQUESTS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include <nng/nng.h>

#include "access.h"
#include "broker.h"
#include "config.h"
#include "dedup.h"
#include "inflight.h"
#include "publication.h"
#include "replier.h"

namespace vantord
{

class Requests
{
  public:
    Requests(const Config &config, Broker &broker, Inflight &inflight,
             Dedup &dedup, Replier &replier);
    ~Requests();
    Requests(const Requests &) = delete;
    Requests &operator=(const Requests &) = delete;

    // Opens the socket and starts listening and receiving; logs failures.
    bool start();

    // Takes no new publications (they are answered with an error from now
    // on) and waits a bounded time for those being handled to reach
    // Inflight.
    void stop_taking();

    // Closes the socket; nothing is received or sent afterwards.
    void close();

    // close(), waiting at most `bound`. False when the socket's close had
    // not returned by then: it goes on in the background, and the caller
    // must leave this object alone and end the process.
    bool close_within(std::chrono::milliseconds bound);

  private:
    struct Receiver {
        Requests *self;
        nng_aio *aio;
    };

    static void on_recv(void *receiver);
    void handle(nng_msg *msg);
    void handle_publish(const Route &route, const void *body, size_t len);
    void publish(const Route &route, const Publication &pub);
    void refuse_stopping(const Route &route);
    void refuse(const Route &route, int16_t code, const char *text);

    const Config &config_;
    Broker &broker_;
    Inflight &inflight_;
    Dedup &dedup_;
    Replier &replier_;
    Access access_;

    nng_socket sock_ = NNG_SOCKET_INITIALIZER;
    nng_listener listener_ = NNG_LISTENER_INITIALIZER;
    bool open_ = false;
    std::vector<Receiver> receivers_;

    // Publications being handled, with the top bit set once no new ones
    // may start: lets shutdown wait for them without a lock on the way in.
    static constexpr uint64_t kClosed = uint64_t{1} << 63;
    std::atomic<uint64_t> gate_{0};
};

} // namespace vantord

#endif
