// The replies vantord sends: an answer to a publish, a status, or an error,
// each framed as body then a big-endian type trailer and addressed by the
// routing header of the request it answers.
#ifndef VANTORD_REPLY_H
#define VANTORD_REPLY_H

#include <cstddef>
#include <cstdint>

#include <nng/nng.h>

namespace vantord
{

enum : uint16_t {
    kTypeError = 0,
    kTypePublish = 1,
    kTypePuback = 2,
    kTypeStatus = 3,
};

enum : int16_t {
    kErrNotConnected = 1, // broker unreachable or vantord stopping
    kErrInvalid = 2,      // the request itself is wrong
    kErrUnconfirmed = 3,  // no broker confirmation in time, or overloaded
};

// The raw REP header of a request from a directly connected REQ socket:
// the pipe id, then the request id with its high bit set, both big-endian.
constexpr size_t kRouteSize = 8;

struct Route {
    uint8_t bytes[kRouteSize];

    uint32_t pipe() const;
    uint32_t request() const;
    // Identifies the request among all in flight: the same for every
    // resend of it on the same connection.
    uint64_t key() const
    {
        return (uint64_t{pipe()} << 32) | request();
    }
};

// The outcome of a publication, small enough to remember for a while so
// that a late resend can be answered without publishing again. text must
// be a string literal: answers are copied and kept without their owner.
struct Answer {
    bool is_error;
    bool ack;
    int16_t code;
    const char *text;

    static Answer acknowledged(bool ack)
    {
        return {false, ack, 0, nullptr};
    }
    static Answer error(int16_t code, const char *text)
    {
        return {true, false, code, text};
    }
};

// Each returns a new message for nng_sendmsg, or NULL when out of memory;
// the caller owns it.
nng_msg *reply_answer(const Route &route, const Answer &answer);
nng_msg *reply_error(const Route &route, int16_t code, const char *text);
nng_msg *reply_status(const Route &route, bool connected, bool accepting);

} // namespace vantord

#endif
