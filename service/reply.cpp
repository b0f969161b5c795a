#include "reply.h"

#include <cstdlib>

#include "vantor.h"

namespace vantord
{

namespace
{

uint32_t be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
           (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The two acknowledgement bodies never change, and every publish is
// answered with one: build them once instead of a table per reply.
struct AckBodies {
    void *body[2] = {};
    size_t size[2] = {};

    AckBodies()
    {
        serialize_pubackmsg(false, &body[0], &size[0]);
        serialize_pubackmsg(true, &body[1], &size[1]);
    }
    ~AckBodies()
    {
        std::free(body[0]);
        std::free(body[1]);
    }
};

const AckBodies &ack_bodies()
{
    static const AckBodies bodies;
    return bodies;
}

// Frames a body (borrowed) into a new message addressed to route.
nng_msg *frame(const Route &route, const void *body, size_t size, uint16_t type)
{
    if (body == nullptr)
        return nullptr;
    nng_msg *msg = nullptr;
    if (nng_msg_alloc(&msg, 0) != 0)
        return nullptr;
    if (nng_msg_header_append(msg, route.bytes, kRouteSize) != 0 ||
        nng_msg_append(msg, body, size) != 0 ||
        nng_msg_append_u16(msg, type) != 0) {
        nng_msg_free(msg);
        return nullptr;
    }
    return msg;
}

} // namespace

uint32_t Route::pipe() const
{
    return be32(bytes);
}

uint32_t Route::request() const
{
    return be32(bytes + 4);
}

nng_msg *reply_answer(const Route &route, const Answer &answer)
{
    if (answer.is_error)
        return reply_error(route, answer.code, answer.text);
    const AckBodies &acks = ack_bodies();
    int i = answer.ack ? 1 : 0;
    return frame(route, acks.body[i], acks.size[i], kTypePuback);
}

nng_msg *reply_error(const Route &route, int16_t code, const char *text)
{
    void *body = nullptr;
    size_t size = 0;
    serialize_errmsg(code, text, &body, &size);
    nng_msg *msg = frame(route, body, size, kTypeError);
    std::free(body);
    return msg;
}

nng_msg *reply_status(const Route &route, bool connected, bool accepting)
{
    void *body = nullptr;
    size_t size = 0;
    serialize_statusmsg(connected, accepting, &body, &size);
    nng_msg *msg = frame(route, body, size, kTypeStatus);
    std::free(body);
    return msg;
}

} // namespace vantord
