#include "replier.h"

#include "log.h"

namespace vantord
{

void Replier::send(nng_msg *reply)
{
    if (reply == nullptr) {
        log(Level::warning, "out of memory for a reply");
        return;
    }
    int rv = nng_sendmsg(sock_, reply, NNG_FLAG_NONBLOCK);
    if (rv == 0)
        return;
    nng_msg_free(reply);
    // Say so now and then, not for every reply of a burst.
    unsigned long n = dropped_.fetch_add(1, std::memory_order_relaxed);
    if ((n & (n + 1)) == 0 || n % 4096 == 0)
        log(Level::warning,
            "could not queue a reply (%s), %lu so far; resent requests get "
            "it again",
            nng_strerror(rv), n + 1);
}

void Replier::finish(const Route &route, const Answer &answer)
{
    dedup_.finish(route.key(), answer);
    send(reply_answer(route, answer));
}

void Replier::finish(std::unique_ptr<Pending> p, const Answer &answer)
{
    finish(p->route, answer);
}

} // namespace vantord
