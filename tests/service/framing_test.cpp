// nng's IPC framing as vantord reads it: every length checked before it is
// used, and nothing read past the bytes that arrived.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framing.h"

using namespace vantord;
namespace wire = vantor::wire;

namespace
{

using Bytes = std::vector<uint8_t>;

Bytes frame_of(const Bytes &msg)
{
    Bytes f{wire::kFrameMessage};
    uint64_t len = msg.size();
    for (int i = 7; i >= 0; i--)
        f.push_back(static_cast<uint8_t>(len >> (8 * i)));
    f.insert(f.end(), msg.begin(), msg.end());
    return f;
}

TEST(Framing, HandshakeIsTheSpHeaderWithTheProtocol)
{
    uint8_t hs[wire::kHandshakeSize];
    handshake_bytes(wire::kProtoRep0, hs);
    EXPECT_EQ(Bytes(hs, hs + 8), (Bytes{0, 'S', 'P', 0, 0x00, 0x31, 0, 0}));
    handshake_bytes(wire::kProtoReq0, hs);
    EXPECT_TRUE(handshake_from(hs, wire::kProtoReq0));
    EXPECT_FALSE(handshake_from(hs, wire::kProtoRep0));
    hs[6] = 1; // reserved bytes must be zero
    EXPECT_FALSE(handshake_from(hs, wire::kProtoReq0));
}

TEST(Framing, FramesAreFoundOnlyWhenWholeAndWithinTheLimit)
{
    Bytes f = frame_of({0x80, 0, 0, 1, 0, 3});
    struct Case {
        const char *name;
        size_t have;
        size_t limit;
        FrameResult want;
    } cases[] = {
        {"nothing yet", 0, 100, FrameResult::need_more},
        {"type byte only", 1, 100, FrameResult::need_more},
        {"half the length", 5, 100, FrameResult::need_more},
        {"header, no body", 9, 100, FrameResult::need_more},
        {"all but one byte", f.size() - 1, 100, FrameResult::need_more},
        {"whole", f.size(), 100, FrameResult::frame},
        {"whole, limit exactly its length", f.size(), 6, FrameResult::frame},
        {"over the limit, known from the header", 9, 5, FrameResult::too_large},
    };
    for (const Case &c : cases) {
        size_t size = 0;
        uint64_t declared = 0;
        EXPECT_EQ(next_frame(f.data(), c.have, c.limit, &size, &declared),
                  c.want)
            << c.name;
        if (c.want == FrameResult::frame) {
            EXPECT_EQ(size, f.size()) << c.name;
        }
    }

    // A declared length near 2^64 is refused, not added to anything.
    Bytes huge{
        wire::kFrameMessage, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    size_t size = 0;
    uint64_t declared = 0;
    EXPECT_EQ(next_frame(huge.data(), huge.size(), 1 << 20, &size, &declared),
              FrameResult::too_large);
    EXPECT_EQ(declared, ~uint64_t{0});

    Bytes other{0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(next_frame(other.data(), other.size(), 100, &size, &declared),
              FrameResult::bad_type);
}

TEST(Framing, BacktraceEndsAtTheFirstWordWithTheTopBit)
{
    struct Case {
        const char *name;
        Bytes msg;
        SplitResult want;
        size_t size;
    } cases[] = {
        {"request id only", {0x80, 0, 0, 7, 0, 3}, SplitResult::ok, 4},
        {"one hop", {0, 0, 0, 9, 0x80, 0, 0, 7}, SplitResult::ok, 8},
        {"shorter than a word", {0x80, 0}, SplitResult::garbage, 0},
        {"no id before the end",
         {0, 0, 0, 1, 0, 0, 0, 2},
         SplitResult::garbage,
         0},
        {"empty", {}, SplitResult::garbage, 0},
    };
    for (const Case &c : cases) {
        size_t size = 0;
        EXPECT_EQ(split_backtrace(c.msg.data(), c.msg.size(), &size), c.want)
            << c.name;
        if (c.want == SplitResult::ok) {
            EXPECT_EQ(size, c.size) << c.name;
        }
    }

    // Up to 8 words, as nng forwards; beyond, dropped.
    for (size_t words = 1; words <= wire::kMaxBacktraceWords + 1; words++) {
        Bytes msg(words * 4, 0);
        msg[(words - 1) * 4] = 0x80;
        size_t size = 0;
        SplitResult r = split_backtrace(msg.data(), msg.size(), &size);
        EXPECT_EQ(r, words <= wire::kMaxBacktraceWords
                         ? SplitResult::ok
                         : SplitResult::too_many_hops)
            << words;
    }
}

TEST(Framing, RepliesCarryTheBacktraceBack)
{
    ByteQueue out;
    const uint8_t bt[8] = {0, 0, 0, 5, 0x80, 0, 0, 9};
    const uint8_t body[3] = {1, 2, 3};
    append_reply(out, bt, sizeof bt, body, sizeof body, 0x0002);
    Bytes want = frame_of({0, 0, 0, 5, 0x80, 0, 0, 9, 1, 2, 3, 0x00, 0x02});
    EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), want);
}

TEST(Framing, AQueueGrowsWithWhatArrivesNotWithWhatIsAnnounced)
{
    ByteQueue q;
    // Like a connection reading a message announced as 1 GB, a few KiB at
    // a time: the memory follows the bytes, and what arrived survives the
    // moves, also from the heap's small buffers to mapped large ones.
    constexpr int kBlocks = 300;
    for (int i = 0; i < kBlocks; i++) {
        uint8_t *p = q.reserve_back(4096);
        std::memset(p, i & 0xff, 4096);
        q.commit(4096);
        EXPECT_LE(q.capacity(), 2 * q.size() + 4096);
    }
    for (int i = 0; i < kBlocks; i++)
        ASSERT_EQ(q.data()[size_t(i) * 4096 + 4095], i & 0xff) << i;
    q.consume(10);
    EXPECT_EQ(q.data()[0], 0);
    EXPECT_EQ(q.size(), size_t(kBlocks) * 4096 - 10);
    q.consume(q.size());
    q.shrink_if_idle(4096);
    EXPECT_EQ(q.capacity(), 0u);
}

} // namespace
