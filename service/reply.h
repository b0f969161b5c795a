// The answer to a publication, and the bodies of vantord's replies.
#ifndef VANTORD_REPLY_H
#define VANTORD_REPLY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire.h"

namespace vantord
{

// Why a publication ended as it did, for vantord's counters: one reason
// per answer, finer than the error codes clients see.
enum class Outcome : uint8_t {
    confirmed,         // acknowledged: confirmed by the broker, or written
    refused_by_broker, // a negative acknowledgement
    not_connected,     // no broker, or shutting down: nothing published
    invalid,           // the request itself, or the broker's limits
    overloaded,        // the outbox is full, or no memory
    withdrawn,         // still queued at its deadline: not sent
    unconfirmed,       // sent, not confirmed in time (or before the stop)
    lost,              // sent, and the connection went before confirming
    not_allowed,       // the peer is not on the allow lists
    stored,            // acknowledged as kept in the store, not confirmed
    store_full,        // the store is full: nothing published
    not_stored,        // the store failed: nothing published
};

// The outcome of a publication, small enough to remember for a while so
// that a late resend can be answered without publishing again. text must
// be a string literal: answers are copied and kept without their owner.
struct Answer {
    bool is_error;
    bool ack;
    int16_t code;
    Outcome outcome;
    const char *text;
    // Acknowledged because it is kept in the store, to be delivered later.
    bool stored = false;
    // Acknowledged, and its MQTT 5 properties are not sent: vantord speaks
    // MQTT 3.1.1 (set by the request handler, which knows the setting).
    bool props_dropped = false;

    static Answer acknowledged(bool ack)
    {
        return {false, ack, 0,
                ack ? Outcome::confirmed : Outcome::refused_by_broker, nullptr};
    }
    static Answer kept()
    {
        return {false, true, 0, Outcome::stored, nullptr, true};
    }
    // The reason goes with the code unless told otherwise: code 3 means
    // unconfirmed unless it says overloaded, withdrawn or lost.
    static Answer error(int16_t code, const char *text)
    {
        return error(code, text, outcome_of(code));
    }
    static Answer error(int16_t code, const char *text, Outcome outcome)
    {
        return {true, false, code, outcome, text};
    }

  private:
    static Outcome outcome_of(int16_t code)
    {
        switch (code) {
        case vantor::wire::kErrNotConnected:
            return Outcome::not_connected;
        case vantor::wire::kErrInvalid:
            return Outcome::invalid;
        case vantor::wire::kErrNotAllowed:
            return Outcome::not_allowed;
        default:
            return Outcome::unconfirmed;
        }
    }
};

// Whether an error answer of this kind means that nothing of the
// publication was published, so that sending it again cannot make a
// duplicate: the ErrMsg's not_published. Not for the answers that say it
// may still be delivered (unconfirmed, lost), nor for acknowledgements.
bool nothing_published(Outcome outcome);

// A reply body and its type, ready to frame. Bodies of acknowledgements
// are built once; the others live in a buffer of their own until the
// Body is destroyed.
class Body
{
  public:
    static Body answer(const Answer &answer);
    // An error answer of the kind the code stands for (Answer::error).
    static Body error(int16_t code, const char *text);
    static Body status(bool connected, bool accepting);
    // text as it is, without a NUL: the stats reply.
    static Body stats(const std::string &text);
    // text as it is, without a NUL: the dead-letter command's reply.
    static Body dead_letters(const std::string &text);

    Body(Body &&other) noexcept;
    Body &operator=(Body &&) = delete;
    Body(const Body &) = delete;
    ~Body();

    const void *data() const
    {
        return data_;
    }
    size_t size() const
    {
        return size_;
    }
    uint16_t type() const
    {
        return type_;
    }

  private:
    static Body errmsg(int16_t code, const char *text, bool not_published);
    static Body text_body(const std::string &text, uint16_t type);
    Body(const void *data, size_t size, uint16_t type, bool owned)
        : data_(data), size_(size), type_(type), owned_(owned)
    {
    }
    const void *data_;
    size_t size_;
    uint16_t type_;
    bool owned_;
};

} // namespace vantord

#endif
