// The internal check that a received body holds a well-formed table before a
// reader, which takes no length, is let near it.
#include <gtest/gtest.h>

#include "codec_bytes.h"
#include "vantor.h"
#include "verify.h"

using namespace vantor::codec;

namespace
{

TEST(Verify, AcceptsWhatTheSerializersWrite)
{
    const uint8_t payload[] = {1, 2, 3};
    Bytes pub = build([&](void **b, size_t *s) {
        serialize_pubmsg("a/b", payload, 3, 1, true, b, s);
    });
    Bytes ack =
        build([](void **b, size_t *s) { serialize_pubackmsg(1, b, s); });
    Bytes nack =
        build([](void **b, size_t *s) { serialize_pubackmsg(0, b, s); });
    Bytes status =
        build([](void **b, size_t *s) { serialize_statusmsg(1, 1, b, s); });
    Bytes err =
        build([](void **b, size_t *s) { serialize_errmsg(2, "x", b, s); });

    EXPECT_TRUE(verify_pubmsg(pub.data(), pub.size()));
    EXPECT_TRUE(verify_pubackmsg(ack.data(), ack.size()));
    EXPECT_TRUE(verify_pubackmsg(nack.data(), nack.size()));
    EXPECT_TRUE(verify_statusmsg(status.data(), status.size()));
    EXPECT_TRUE(verify_errmsg(err.data(), err.size()));
}

TEST(Verify, RefusesShortAndLyingBodies)
{
    Bytes err =
        build([](void **b, size_t *s) { serialize_errmsg(2, "busy", b, s); });
    Bytes ack =
        build([](void **b, size_t *s) { serialize_pubackmsg(1, b, s); });
    const uint8_t payload[] = {1, 2, 3};
    Bytes pub = build([&](void **b, size_t *s) {
        serialize_pubmsg("a/b", payload, 3, 1, true, b, s);
    });

    // Every truncation that cuts into the data is refused ("busy" ends with
    // its NUL at 32; what follows is padding).
    for (size_t n = 0; n <= 32; n++)
        EXPECT_FALSE(verify_errmsg(err.data(), n)) << "errmsg length " << n;
    for (size_t n = 0; n < ack.size(); n++)
        EXPECT_FALSE(verify_pubackmsg(ack.data(), n)) << "puback length " << n;
    for (size_t n = 0; n < pub.size(); n++)
        EXPECT_FALSE(verify_pubmsg(pub.data(), n)) << "pubmsg length " << n;

    // A root offset pointing past the end.
    Bytes bad_root = ack;
    bad_root[0] = 0xf0;
    EXPECT_FALSE(verify_pubackmsg(bad_root.data(), bad_root.size()));

    // A string length running past the end (the "busy" string at 24).
    Bytes long_string = err;
    long_string[24] = 0x40;
    EXPECT_FALSE(verify_errmsg(long_string.data(), long_string.size()));

    // A string without its terminating NUL.
    Bytes no_nul = err;
    no_nul[32] = 'x';
    EXPECT_FALSE(verify_errmsg(no_nul.data(), no_nul.size()));

    // A vector length larger than the body.
    Bytes long_vector = pub;
    long_vector[32] = 0xff;
    long_vector[33] = 0xff;
    EXPECT_FALSE(verify_pubmsg(long_vector.data(), long_vector.size()));

    // A vtable offset pointing outside the body.
    Bytes bad_vtable = ack;
    bad_vtable[12] = 0x80;
    EXPECT_FALSE(verify_pubackmsg(bad_vtable.data(), bad_vtable.size()));

    EXPECT_FALSE(verify_pubackmsg(nullptr, 0));
    const uint8_t two[] = {0x00, 0x02};
    EXPECT_FALSE(verify_pubackmsg(two, 0));
    EXPECT_FALSE(verify_pubackmsg(two, 2));
}

} // namespace
