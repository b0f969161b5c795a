#include "envelope.h"

#include "publish.h"
#include "vantor.h"
#include "verify.h"

namespace vantor::client
{

namespace
{

// The result a failed check reports, the same as a reader given no buffer.
constexpr int kMalformed = -1;

} // namespace

int decode_puback(nng_msg *reply, bool *ack, bool *stored,
                  bool *properties_dropped) noexcept
{
    const void *body = nng_msg_body(reply);
    if (!codec::verify_pubackmsg(body, nng_msg_len(reply)))
        return kMalformed;
    if (properties_dropped != nullptr)
        *properties_dropped = codec::puback_properties_dropped(body);
    return deserialize_pubackmsg_ex(body, ack, stored);
}

int decode_status(nng_msg *reply, bool *flag1, bool *flag2) noexcept
{
    const void *body = nng_msg_body(reply);
    if (!codec::verify_statusmsg(body, nng_msg_len(reply)))
        return kMalformed;
    return deserialize_statusmsg(body, flag1, flag2);
}

int decode_error(nng_msg *reply, int *code, char **message,
                 bool *not_published) noexcept
{
    const void *body = nng_msg_body(reply);
    if (!codec::verify_errmsg(body, nng_msg_len(reply)))
        return kMalformed;
    if (not_published != nullptr)
        *not_published = codec::errmsg_not_published(body);
    return deserialize_errmsg(body, code, message);
}

} // namespace vantor::client
