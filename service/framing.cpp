#include "framing.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace vantord
{

namespace wire = vantor::wire;

namespace
{

uint64_t get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

void put64(uint8_t *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

} // namespace

void handshake_bytes(uint16_t proto, uint8_t out[wire::kHandshakeSize])
{
    const uint8_t bytes[wire::kHandshakeSize] = {
        0,
        'S',
        'P',
        0,
        static_cast<uint8_t>(proto >> 8),
        static_cast<uint8_t>(proto),
        0,
        0};
    std::memcpy(out, bytes, sizeof bytes);
}

bool handshake_from(const uint8_t *in, uint16_t proto)
{
    uint8_t want[wire::kHandshakeSize];
    handshake_bytes(proto, want);
    return std::memcmp(in, want, sizeof want) == 0;
}

FrameResult next_frame(const uint8_t *p, size_t n, size_t limit,
                       size_t *frame_size, uint64_t *declared)
{
    if (n < 1)
        return FrameResult::need_more;
    if (p[0] != wire::kFrameMessage)
        return FrameResult::bad_type;
    if (n < wire::kFrameHeaderSize)
        return FrameResult::need_more;
    uint64_t len = get64(p + 1);
    *declared = len;
    if (len > limit)
        return FrameResult::too_large;
    // limit is far below SIZE_MAX - 9, so this cannot wrap.
    size_t total = wire::kFrameHeaderSize + static_cast<size_t>(len);
    if (n < total)
        return FrameResult::need_more;
    *frame_size = total;
    return FrameResult::frame;
}

SplitResult split_backtrace(const uint8_t *msg, size_t len,
                            size_t *backtrace_size)
{
    for (size_t words = 1;; words++) {
        if (words > wire::kMaxBacktraceWords)
            return SplitResult::too_many_hops;
        size_t end = words * 4;
        if (end > len)
            return SplitResult::garbage;
        if (msg[end - 4] & 0x80) {
            *backtrace_size = end;
            return SplitResult::ok;
        }
    }
}

void BufferRelease::operator()(uint8_t *p) const
{
    if (size >= kMapBuffersFrom)
        munmap(p, size);
    else
        delete[] p;
}

ByteQueue::Memory ByteQueue::allocate(size_t size)
{
    if (size < kMapBuffersFrom)
        return Memory(new uint8_t[size], BufferRelease{size});
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return Memory(static_cast<uint8_t *>(p), BufferRelease{size});
}

void ByteQueue::append(const void *p, size_t n)
{
    std::memcpy(reserve_back(n), p, n);
    commit(n);
}

void ByteQueue::consume(size_t n)
{
    head_ += std::min(n, size());
    if (head_ == tail_)
        head_ = tail_ = 0;
}

uint8_t *ByteQueue::reserve_back(size_t n)
{
    if (cap_ - tail_ >= n)
        return mem_.get() + tail_;
    size_t held = size();
    // Moving what is held to the front is enough when it is small beside
    // the room it frees; otherwise grow, doubling, so that the memory
    // stays within twice what actually arrived.
    if (cap_ - held >= n && held <= cap_ / 2) {
        std::memmove(mem_.get(), mem_.get() + head_, held);
    } else {
        size_t cap = std::max<size_t>(cap_ * 2, 4096);
        while (cap - held < n)
            cap *= 2;
        Memory mem = allocate(cap);
        if (held > 0)
            std::memcpy(mem.get(), mem_.get() + head_, held);
        mem_ = std::move(mem);
        cap_ = cap;
    }
    head_ = 0;
    tail_ = held;
    return mem_.get() + tail_;
}

void ByteQueue::shrink_if_idle(size_t keep)
{
    if (empty() && cap_ > keep) {
        mem_.reset();
        cap_ = head_ = tail_ = 0;
    }
}

void append_reply(ByteQueue &out, const uint8_t *backtrace,
                  size_t backtrace_size, const void *body, size_t body_size,
                  uint16_t type)
{
    size_t len = backtrace_size + body_size + wire::kTypeSize;
    uint8_t *p = out.reserve_back(wire::kFrameHeaderSize + len);
    p[0] = wire::kFrameMessage;
    put64(p + 1, len);
    p += wire::kFrameHeaderSize;
    std::memcpy(p, backtrace, backtrace_size);
    p += backtrace_size;
    if (body_size > 0)
        std::memcpy(p, body, body_size);
    p += body_size;
    wire::put_type(p, type);
    out.commit(wire::kFrameHeaderSize + len);
}

} // namespace vantord
