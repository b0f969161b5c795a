// nng's IPC framing and the REP side of its request/reply header, as pure
// functions over bytes: the connection code feeds them what arrived and
// writes what they build. Every length is checked before it is used.
#ifndef VANTORD_FRAMING_H
#define VANTORD_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "wire.h"

namespace vantord
{

// The 8 bytes each side sends first.
void handshake_bytes(uint16_t proto, uint8_t out[vantor::wire::kHandshakeSize]);
// Whether 8 received bytes are a handshake from a peer speaking proto.
bool handshake_from(const uint8_t *in, uint16_t proto);

enum class FrameResult {
    need_more, // not a whole frame yet
    frame,     // a whole frame: *frame_size bytes, the message after 9
    bad_type,  // not a message frame: the peer speaks something else
    too_large, // declares more than the limit: *declared says how much
};

// Looks at the n bytes at p for the next frame. Never reads beyond n.
FrameResult next_frame(const uint8_t *p, size_t n, size_t limit,
                       size_t *frame_size, uint64_t *declared);

enum class SplitResult {
    ok,            // *backtrace_size bytes of backtrace, then the body
    garbage,       // no request id before the end: nng closes such a peer
    too_many_hops, // more words than nng forwards: dropped, not answered
};

// Finds the end of a request's backtrace in its message of len bytes.
SplitResult split_backtrace(const uint8_t *msg, size_t len,
                            size_t *backtrace_size);

// A buffer of this size or more is mapped from the kernel rather than
// taken from the heap: its pages go back to the system as soon as it is
// freed, where the heap would keep them between the blocks that others
// still hold (what a peer's half-sent message took is given back when it
// is closed, not only once the heap's top is free).
constexpr size_t kMapBuffersFrom = 64 * 1024;

// Frees a ByteQueue's buffer as it was allocated.
struct BufferRelease {
    size_t size = 0;
    void operator()(uint8_t *p) const;
};

// A byte queue: appended at the back, consumed from the front, compacted
// only when that is cheap, grown only with what is put in.

class ByteQueue
{
  public:
    const uint8_t *data() const
    {
        return mem_.get() + head_;
    }
    uint8_t *data()
    {
        return mem_.get() + head_;
    }
    size_t size() const
    {
        return tail_ - head_;
    }
    bool empty() const
    {
        return tail_ == head_;
    }
    size_t capacity() const
    {
        return cap_;
    }
    void append(const void *p, size_t n);
    void consume(size_t n);
    // Room for at least n more bytes at the back, for a read() to fill;
    // commit() then says how many arrived. The room grows to at most
    // twice what the queue holds, however much a peer announces.
    uint8_t *reserve_back(size_t n);
    size_t room() const
    {
        return cap_ - tail_;
    }
    void commit(size_t n)
    {
        tail_ += n;
    }
    // Gives the memory back when it grew for a burst and is now empty.
    void shrink_if_idle(size_t keep);

  private:
    using Memory = std::unique_ptr<uint8_t[], BufferRelease>;
    static Memory allocate(size_t size);

    Memory mem_;
    size_t cap_ = 0;
    size_t head_ = 0;
    size_t tail_ = 0;
};

// Appends one reply frame: the request's backtrace, the body, the type.
void append_reply(ByteQueue &out, const uint8_t *backtrace,
                  size_t backtrace_size, const void *body, size_t body_size,
                  uint16_t type);

} // namespace vantord

#endif
