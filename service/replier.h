// Sends replies on the service socket without ever waiting, from whichever
// thread has one ready, and remembers each publication's outcome first so
// that a resend of it is answered the same way.
#ifndef VANTORD_REPLIER_H
#define VANTORD_REPLIER_H

#include <atomic>
#include <memory>

#include <nng/nng.h>

#include "dedup.h"
#include "inflight.h"

namespace vantord
{

class Replier final : public Finisher
{
  public:
    explicit Replier(Dedup &dedup) : dedup_(dedup) {}

    void bind(nng_socket sock)
    {
        sock_ = sock;
    }

    // Takes ownership of reply (NULL is allowed and sends nothing). A reply
    // that cannot be queued is dropped: the client resends its request
    // within a second, and the resend is answered from Dedup or anew.
    void send(nng_msg *reply);

    // Remembers and sends the outcome of a publication.
    void finish(std::unique_ptr<Pending> p, const Answer &answer) override;
    void finish(const Route &route, const Answer &answer);

  private:
    Dedup &dedup_;
    nng_socket sock_ = NNG_SOCKET_INITIALIZER;
    std::atomic<unsigned long> dropped_{0};
};

} // namespace vantord

#endif
