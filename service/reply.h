// The answer to a publication, and the bodies of vantord's replies.
#ifndef VANTORD_REPLY_H
#define VANTORD_REPLY_H

#include <cstddef>
#include <cstdint>

#include "wire.h"

namespace vantord
{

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

// A reply body and its type, ready to frame. Bodies of acknowledgements
// are built once; the others live in a buffer of their own until the
// Body is destroyed.
class Body
{
  public:
    static Body answer(const Answer &answer);
    static Body error(int16_t code, const char *text);
    static Body status(bool connected, bool accepting);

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
