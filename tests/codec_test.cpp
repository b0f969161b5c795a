// The codec against its worked examples, byte for byte, and against buffers
// written by another writer.
#include <gtest/gtest.h>

#include <cstring>

#include "codec_bytes.h"
#include "vantor.h"

namespace
{

// Checks a message codec in both directions: values into exact bytes, and bytes back into values.
// A table of cases pairs a serializer call with the bytes it must give and the text those bytes
// must read back as, and one parameterised test runs every row. Small read functions make that
// text: they call a deserializer, print what it returned and free what it allocated. The remaining
// tests cover what such a row cannot state, such as buffers laid out differently, null arguments,
// refused sizes and a payload far larger than the examples.
const uint8_t kPayload[] = {0x11, 0x22};

// What a buffer reads back as, in one printable form per table, so that a
// table of cases can state it as a string.
std::string read_pubmsg(const Bytes &b)
{
    // The topic comes back as a NUL-terminated string on the C heap, which the caller must free.
    char *topic = nullptr;
    // Must start as null, because a reader that finds no payload leaves this pointer alone. With a
    // length of 0 the range below is then empty, and free(nullptr) does nothing.
    void *payload = nullptr;
    // This and the next two start at values that differ from the defaults 0, 0 and false, so a
    // reader that skips an output shows up in the text, for instance as qos=99 in place of qos=0.
    size_t len = 99;
    int qos = 99;
    bool retain = true;
    EXPECT_EQ(
        0, deserialize_pubmsg(b.data(), &topic, &payload, &len, &qos, &retain));
    // Copies topic and payload into the string, so both can be freed before returning. A payload
    // of 0x11 0x22 prints as "11 22", and an empty one leaves nothing after "payload=".
    std::string out = std::string("topic=") + topic + " payload=" +
                      hex(Bytes(static_cast<uint8_t *>(payload),
                                static_cast<uint8_t *>(payload) + len)) +
                      " qos=" + std::to_string(qos) +
                      " retain=" + std::to_string(retain);
    free(topic);
    free(payload);
    return out;
}

std::string read_puback(const Bytes &b)
{
    // Starts true, so "ack=0" can come only from the reader storing false when the flag is absent.
    bool ack = true;
    EXPECT_EQ(0, deserialize_pubackmsg(b.data(), &ack));
    return "ack=" + std::to_string(ack);
}

// Both readers at once: the one that knows the stored flag, and the one
// that does not and must still see the acknowledgement.
std::string read_puback_ex(const Bytes &b)
{
    // All start false, so a 1 in the text must have been written by a reader. The plain result has
    // its own variable, which keeps it from being masked by the extended reader's answer.
    bool ack = false, stored = false, plain = false;
    EXPECT_EQ(0, deserialize_pubackmsg_ex(b.data(), &ack, &stored));
    EXPECT_EQ(0, deserialize_pubackmsg(b.data(), &plain));
    return "ack=" + std::to_string(ack) + " stored=" + std::to_string(stored) +
           " plain=" + std::to_string(plain);
}

std::string read_status(const Bytes &b)
{
    // Both start true, so a flag missing from the buffer must be actively set to false by the
    // reader.
    bool f1 = true, f2 = true;
    EXPECT_EQ(0, deserialize_statusmsg(b.data(), &f1, &f2));
    return "flag1=" + std::to_string(f1) + " flag2=" + std::to_string(f2);
}

std::string read_err(const Bytes &b)
{
    // No case expects 99, so an unwritten code cannot pass for a real one.
    int code = 99;
    char *text = nullptr;
    EXPECT_EQ(0, deserialize_errmsg(b.data(), &code, &text));
    // std::string needs a non-null pointer, so even a buffer without a message has to yield an
    // allocated empty text. err_empty_table relies on this.
    std::string out =
        "code=" + std::to_string(code) + " message=" + std::string(text);
    free(text);
    return out;
}

// One row of the table. The bytes sit between the two functions: serialize must produce them and
// read must accept them, so neither side is judged by the other's output.
struct Example {
    // Becomes the last part of the test's name, so it must be unique in the table and use just
    // letters, digits and underscores.
    const char *name;
    std::function<void(void **, size_t *)> serialize;
    std::function<std::string(const Bytes &)> read;
    Bytes bytes;
    // Must match the read function's output character for character, including spaces and the
    // order of the fields.
    std::string reads_as;
};

// Binds the arguments now and runs the serializer later, when a test supplies the output pointers.
// The capture copies the topic and payload pointers, not what they point to, so both must outlive
// the table; string literals and kPayload do. A retain of 7 becomes true on entry here.
auto pub(const char *topic, const void *payload, size_t len, int qos,
         bool retain)
{
    return [=](void **b, size_t *s) {
        serialize_pubmsg(topic, payload, len, qos, retain, b, s);
    };
}

// Some rows are meant to share their bytes: an empty payload encodes alike from a null or a
// non-null pointer, and the extended acknowledgement without the stored flag matches the plain
// one. Change such rows together. The qos rows show a signed 16-bit value: 65541 is 65536 + 5 and
// reads back as 5, while -1 survives as -1.
const Example kExamples[] = {
    {"pub_qos1_retain",
     pub("a/b", kPayload, 2, 1, true),
     read_pubmsg,
     {0x10, 0, 0, 0, 0x0c, 0,    0x10, 0, 0x08, 0, 0x0c, 0, 0x06, 0,   0x05, 0,
      0x0c, 0, 0, 0, 0x00, 0x01, 0x01, 0, 0x10, 0, 0,    0, 0x04, 0,   0,    0,
      0x02, 0, 0, 0, 0x11, 0x22, 0,    0, 0x03, 0, 0,    0, 'a',  '/', 'b',  0},
     "topic=a/b payload=11 22 qos=1 retain=1"},
    {"pub_defaults",
     pub("a/b", kPayload, 2, 0, false),
     read_pubmsg,
     {0x0c, 0,    0,    0, 0x08, 0, 0x0c, 0, 0x04, 0,   0x08, 0, 0x08, 0,
      0,    0,    0x10, 0, 0,    0, 0x04, 0, 0,    0,   0x02, 0, 0,    0,
      0x11, 0x22, 0,    0, 0x03, 0, 0,    0, 'a',  '/', 'b',  0},
     "topic=a/b payload=11 22 qos=0 retain=0"},
    {"pub_qos2_only",
     pub("a/b", kPayload, 2, 2, false),
     read_pubmsg,
     {0x10, 0, 0, 0, 0,    0,    0x0a, 0, 0x10, 0, 0x08, 0, 0x0c, 0,   0x06, 0,
      0x0a, 0, 0, 0, 0,    0,    0x02, 0, 0x10, 0, 0,    0, 0x04, 0,   0,    0,
      0x02, 0, 0, 0, 0x11, 0x22, 0,    0, 0x03, 0, 0,    0, 'a',  '/', 'b',  0},
     "topic=a/b payload=11 22 qos=2 retain=0"},
    {"pub_retain_only",
     pub("a/b", kPayload, 2, 0, true),
     read_pubmsg,
     {0x10, 0,    0,    0, 0x0c, 0, 0x10, 0, 0x08, 0,   0x0c, 0,
      0x00, 0,    0x07, 0, 0x0c, 0, 0,    0, 0,    0,   0,    0x01,
      0x10, 0,    0,    0, 0x04, 0, 0,    0, 0x02, 0,   0,    0,
      0x11, 0x22, 0,    0, 0x03, 0, 0,    0, 'a',  '/', 'b',  0},
     "topic=a/b payload=11 22 qos=0 retain=1"},
    {"pub_empty_payload_null",
     pub("a/b", nullptr, 0, 0, false),
     read_pubmsg,
     {0x0c, 0, 0, 0, 0x08, 0, 0x0c, 0, 0x04, 0,   0x08, 0,
      0x08, 0, 0, 0, 0x0c, 0, 0,    0, 0x04, 0,   0,    0,
      0,    0, 0, 0, 0x03, 0, 0,    0, 'a',  '/', 'b',  0},
     "topic=a/b payload= qos=0 retain=0"},
    {"pub_empty_payload_nonnull",
     pub("a/b", kPayload, 0, 0, false),
     read_pubmsg,
     {0x0c, 0, 0, 0, 0x08, 0, 0x0c, 0, 0x04, 0,   0x08, 0,
      0x08, 0, 0, 0, 0x0c, 0, 0,    0, 0x04, 0,   0,    0,
      0,    0, 0, 0, 0x03, 0, 0,    0, 'a',  '/', 'b',  0},
     "topic=a/b payload= qos=0 retain=0"},
    {"pub_empty_topic",
     pub("", nullptr, 0, 0, false),
     read_pubmsg,
     {0x0c, 0, 0, 0, 0x08, 0, 0x0c, 0, 0x04, 0, 0x08, 0,
      0x08, 0, 0, 0, 0x0c, 0, 0,    0, 0x04, 0, 0,    0,
      0,    0, 0, 0, 0,    0, 0,    0, 0,    0, 0,    0},
     "topic= payload= qos=0 retain=0"},
    // Only the low 16 bits of qos travel; retain is normalised to 1.
    {"pub_qos_truncated",
     pub("a/b", kPayload, 2, (1 << 16) + 5, 7),
     read_pubmsg,
     {0x10, 0, 0, 0, 0x0c, 0,    0x10, 0, 0x08, 0, 0x0c, 0, 0x06, 0,   0x05, 0,
      0x0c, 0, 0, 0, 0x00, 0x01, 0x05, 0, 0x10, 0, 0,    0, 0x04, 0,   0,    0,
      0x02, 0, 0, 0, 0x11, 0x22, 0,    0, 0x03, 0, 0,    0, 'a',  '/', 'b',  0},
     "topic=a/b payload=11 22 qos=5 retain=1"},
    {"pub_qos_negative",
     pub("a/b", kPayload, 2, -1, false),
     read_pubmsg,
     {0x10, 0,    0,    0, 0,    0, 0x0a, 0, 0x10, 0,   0x08, 0,
      0x0c, 0,    0x06, 0, 0x0a, 0, 0,    0, 0,    0,   0xff, 0xff,
      0x10, 0,    0,    0, 0x04, 0, 0,    0, 0x02, 0,   0,    0,
      0x11, 0x22, 0,    0, 0x03, 0, 0,    0, 'a',  '/', 'b',  0},
     "topic=a/b payload=11 22 qos=-1 retain=0"},
    {"pub_60_bytes",
     pub("0123456789", "\x01\x02\x03\x04\x05", 5, 1, false),
     read_pubmsg,
     {0x10, 0,   0,    0,   0,    0,   0x0a, 0,   0x10, 0,   0x08, 0,
      0x0c, 0,   0x06, 0,   0x0a, 0,   0,    0,   0,    0,   0x01, 0,
      0x14, 0,   0,    0,   0x04, 0,   0,    0,   0x05, 0,   0,    0,
      1,    2,   3,    4,   5,    0,   0,    0,   0x0a, 0,   0,    0,
      '0',  '1', '2',  '3', '4',  '5', '6',  '7', '8',  '9', 0,    0},
     "topic=0123456789 payload=01 02 03 04 05 qos=1 retain=0"},
    {"puback_true",
     [](void **b, size_t *s) { serialize_pubackmsg(true, b, s); },
     read_puback,
     {0x0c, 0, 0,    0, 0, 0, 0x06, 0, 0x08, 0,
      0x07, 0, 0x06, 0, 0, 0, 0,    0, 0,    0x01},
     "ack=1"},
    {"puback_false",
     [](void **b, size_t *s) { serialize_pubackmsg(false, b, s); },
     read_puback,
     {0x08, 0, 0, 0, 0x04, 0, 0x04, 0, 0x04, 0, 0, 0},
     "ack=0"},
    // Not stored: the bytes of the plain acknowledgement, to the byte.
    {"puback_ex_confirmed",
     [](void **b, size_t *s) { serialize_pubackmsg_ex(true, false, b, s); },
     read_puback_ex,
     {0x0c, 0, 0,    0, 0, 0, 0x06, 0, 0x08, 0,
      0x07, 0, 0x06, 0, 0, 0, 0,    0, 0,    0x01},
     "ack=1 stored=0 plain=1"},
    {"puback_ex_refused",
     [](void **b, size_t *s) { serialize_pubackmsg_ex(false, false, b, s); },
     read_puback_ex,
     {0x08, 0, 0, 0, 0x04, 0, 0x04, 0, 0x04, 0, 0, 0},
     "ack=0 stored=0 plain=0"},
    {"puback_ex_stored",
     [](void **b, size_t *s) { serialize_pubackmsg_ex(true, true, b, s); },
     read_puback_ex,
     {0x0c, 0, 0,    0, 0x08, 0, 0x08, 0, 0x06, 0,
      0x07, 0, 0x08, 0, 0,    0, 0,    0, 0x01, 0x01},
     "ack=1 stored=1 plain=1"},
    {"status_flag1",
     [](void **b, size_t *s) { serialize_statusmsg(5, false, b, s); },
     read_status,
     {0x0c, 0, 0,    0, 0, 0, 0x06, 0, 0x08, 0,
      0x07, 0, 0x06, 0, 0, 0, 0,    0, 0,    0x01},
     "flag1=1 flag2=0"},
    {"status_flag2",
     [](void **b, size_t *s) { serialize_statusmsg(false, true, b, s); },
     read_status,
     {0x0c, 0, 0,    0, 0x08, 0, 0x08, 0, 0, 0,
      0x07, 0, 0x08, 0, 0,    0, 0,    0, 0, 0x01},
     "flag1=0 flag2=1"},
    {"status_both",
     [](void **b, size_t *s) { serialize_statusmsg(true, true, b, s); },
     read_status,
     {0x0c, 0, 0,    0, 0x08, 0, 0x08, 0, 0x06, 0,
      0x07, 0, 0x08, 0, 0,    0, 0,    0, 0x01, 0x01},
     "flag1=1 flag2=1"},
    {"status_none",
     [](void **b, size_t *s) { serialize_statusmsg(false, false, b, s); },
     read_status,
     {0x08, 0, 0, 0, 0x04, 0, 0x04, 0, 0x04, 0, 0, 0},
     "flag1=0 flag2=0"},
    {"err_busy",
     [](void **b, size_t *s) { serialize_errmsg(2, "busy", b, s); },
     read_err,
     {0x0c, 0, 0, 0, 0x08, 0,   0x0c, 0,   0x0a, 0, 0x04, 0,
      0x08, 0, 0, 0, 0x08, 0,   0,    0,   0,    0, 0x02, 0,
      0x04, 0, 0, 0, 'b',  'u', 's',  'y', 0,    0, 0,    0},
     "code=2 message=busy"},
    {"err_code0",
     [](void **b, size_t *s) { serialize_errmsg(0, "busy", b, s); },
     read_err,
     {0x0c, 0, 0, 0, 0x08, 0, 0x08, 0, 0x00, 0,   0x04, 0,   0x08, 0, 0, 0,
      0x04, 0, 0, 0, 0x04, 0, 0,    0, 'b',  'u', 's',  'y', 0,    0, 0, 0},
     "code=0 message=busy"},
    {"err_negative_empty",
     [](void **b, size_t *s) { serialize_errmsg(-1, "", b, s); },
     read_err,
     {0x0c, 0, 0, 0, 0x08, 0, 0x0c, 0,    0x0a, 0, 0x04, 0, 0x08, 0, 0, 0,
      0x08, 0, 0, 0, 0,    0, 0xff, 0xff, 0,    0, 0,    0, 0,    0, 0, 0},
     "code=-1 message="},
    // A text is data, never a format.
    {"err_format_text",
     [](void **b, size_t *s) { serialize_errmsg(3, "%s %d", b, s); },
     read_err,
     {0x0c, 0, 0, 0, 0x08, 0,   0x0c, 0,   0x0a, 0, 0x04, 0,
      0x08, 0, 0, 0, 0x08, 0,   0,    0,   0,    0, 0x03, 0,
      0x05, 0, 0, 0, '%',  's', ' ',  '%', 'd',  0, 0,    0},
     "code=3 message=%s %d"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Example. Without it, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Example &ex, std::ostream *os)
{
    *os << ex.name;
}

// Adds nothing to the base; TEST_P needs a named fixture class that carries the parameter type.
class Examples : public testing::TestWithParam<Example>
{
};

TEST_P(Examples, SerializeExactlyAndReadBack)
{
    const Example &ex = GetParam();
    // A NULL from the serializer arrives here as an empty vector. Its size would pass the
    // multiple-of-4 check, so it is the byte comparison that catches it.
    Bytes first = build(ex.serialize);
    // Compared as hex text so that a mismatch shows readable bytes in the failure message.
    EXPECT_EQ(hex(ex.bytes), hex(first));
    // Encoded buffers are padded to whole 4-byte units, as with the 60 bytes of pub_60_bytes.
    EXPECT_EQ(0u, first.size() % 4);
    // The same values always give the same bytes.
    EXPECT_EQ(first, build(ex.serialize));
    // Reads the bytes from the table, not the ones just built, so the reader is still tested
    // against the right input when the serializer fails.
    EXPECT_EQ(ex.reads_as, ex.read(ex.bytes));
}

// The lambda replaces numeric suffixes with the row's name, giving
// Codec/Examples.SerializeExactlyAndReadBack/pub_defaults, which can be picked out with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Codec, Examples, testing::ValuesIn(kExamples),
                         [](const auto &p) { return p.param.name; });

// Buffers that our serializers never write but another writer may.
TEST(ForeignBuffers, ReadAsTheFormatSays)
{
    // Like Example but without a serializer, since no call here is expected to produce these
    // bytes.
    struct Foreign {
        const char *name;
        std::function<std::string(const Bytes &)> read;
        Bytes bytes;
        std::string reads_as;
    };
    // The same 12-byte buffer goes to three different readers, and each has to fill in its own
    // message's defaults. A false flag has two valid forms: ack_stored_as_0 spells it out in 20
    // bytes, while puback_false takes 12, and both must read as 0.
    const Foreign cases[] = {
        // Any non-zero bool byte is true.
        {"ack_stored_as_2",
         read_puback,
         {0x0c, 0, 0,    0, 0, 0, 0x06, 0, 0x08, 0,
          0x07, 0, 0x06, 0, 0, 0, 0,    0, 0,    0x02},
         "ack=1"},
        {"ack_stored_as_0",
         read_puback,
         {0x0c, 0, 0,    0, 0, 0, 0x06, 0, 0x08, 0,
          0x07, 0, 0x06, 0, 0, 0, 0,    0, 0,    0x00},
         "ack=0"},
        {"flags_stored_as_2",
         read_status,
         {0x0c, 0, 0,    0, 0x08, 0, 0x08, 0, 0x06, 0,
          0x07, 0, 0x08, 0, 0,    0, 0,    0, 0x02, 0x02},
         "flag1=1 flag2=1"},
        // An empty table: every vtable too short for the fields.
        {"status_empty_table",
         read_status,
         {0x08, 0, 0, 0, 0x04, 0, 0x04, 0, 0x04, 0, 0, 0},
         "flag1=0 flag2=0"},
        {"err_empty_table",
         read_err,
         {0x08, 0, 0, 0, 0x04, 0, 0x04, 0, 0x04, 0, 0, 0},
         "code=0 message="},
        {"pub_empty_table",
         read_pubmsg,
         {0x08, 0, 0, 0, 0x04, 0, 0x04, 0, 0x04, 0, 0, 0},
         "topic= payload= qos=0 retain=0"},
        // A vtable that ends before the second flag's entry.
        {"status_short_vtable",
         read_status,
         {0x0c, 0, 0,    0, 0, 0, 0x06, 0, 0x08, 0,
          0x07, 0, 0x06, 0, 0, 0, 0,    0, 0x01, 0x01},
         "flag1=1 flag2=0"},
    };
    for (const Foreign &c : cases) {
        // Adds the case name to any failure in this pass of the loop, including one raised inside
        // the read function.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reads_as, c.read(c.bytes));
    }
}

// Pins the contract for a missing payload: the length becomes 0 but the pointer is not written. A
// caller must therefore go by the length, or set the pointer to null first as read_pubmsg does.
TEST(ForeignBuffers, AbsentPayloadLeavesPointerUntouched)
{
    const Bytes empty_table = {0x08, 0, 0, 0, 0x04, 0, 0x04, 0, 0x04, 0, 0, 0};
    char *topic = nullptr;
    int sentinel;
    // A real address tells "left alone" apart from "set to null". It points to a local variable,
    // so it must not be freed at the end.
    void *payload = &sentinel;
    size_t len = 7;
    int qos = 7;
    bool retain = true;
    ASSERT_EQ(0, deserialize_pubmsg(empty_table.data(), &topic, &payload, &len,
                                    &qos, &retain));
    EXPECT_EQ(&sentinel, payload);
    EXPECT_EQ(0u, len);
    // A missing topic is treated differently from a missing payload: the reader hands out an
    // allocated empty string, which the caller frees.
    ASSERT_NE(nullptr, topic);
    EXPECT_STREQ("", topic);
    free(topic);
}

TEST(Readers, NullBufferTouchesNothing)
{
    // The value 1 is a marker that is compared but not dereferenced or freed. It would reveal a
    // reader that sets its outputs to null before checking the buffer.
    char *text = reinterpret_cast<char *>(1);
    void *data = reinterpret_cast<void *>(1);
    size_t len = 7;
    int num = 7;
    bool a = true, b = true;

    // The five calls share these variables, so the checks after them cover every reader at once. A
    // failure there does not tell which call wrote the value.
    EXPECT_EQ(-1, deserialize_pubmsg(nullptr, &text, &data, &len, &num, &a));
    EXPECT_EQ(-1, deserialize_pubackmsg(nullptr, &a));
    EXPECT_EQ(-1, deserialize_pubackmsg_ex(nullptr, &a, &b));
    EXPECT_EQ(-1, deserialize_statusmsg(nullptr, &a, &b));
    EXPECT_EQ(-1, deserialize_errmsg(nullptr, &num, &text));

    EXPECT_EQ(reinterpret_cast<char *>(1), text);
    EXPECT_EQ(reinterpret_cast<void *>(1), data);
    EXPECT_EQ(7u, len);
    EXPECT_EQ(7, num);
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
}

// A caller that wants just the code may pass null for the text, and then has nothing to free.
TEST(Readers, ErrorCodeWithoutText)
{
    Bytes b =
        build([](void **p, size_t *s) { serialize_errmsg(3, "x", p, s); });
    int code = 0;
    EXPECT_EQ(0, deserialize_errmsg(b.data(), &code, nullptr));
    EXPECT_EQ(3, code);
}

// A refusal is reported through the outputs, as a null buffer and a size of 0. build depends on
// this, since it takes a null buffer to mean that nothing was produced.
TEST(Serializers, RefuseWhatTheyCannotReadOrFit)
{
    const uint8_t byte = 1;
    const struct {
        const char *name;
        const char *topic;
        const void *payload;
        size_t len;
    } cases[] = {
        {"null_topic", nullptr, &byte, 1},
        {"null_payload_with_length", "t", nullptr, 4},
        // The sizes alone decide: the payload is never read.
        {"payload_over_limit", "t", &byte, size_t(1) << 31},
        {"payload_size_max", "t", &byte, SIZE_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs start with wrong values, so the serializer has to overwrite them. Going
        // through build would hide an untouched output, because build starts from null and 0.
        void *buf = reinterpret_cast<void *>(1);
        size_t size = 7;
        serialize_pubmsg(c.topic, c.payload, c.len, 1, false, &buf, &size);
        EXPECT_EQ(nullptr, buf);
        EXPECT_EQ(0u, size);
    }
}

// Null and "" must give identical bytes, so a reader cannot tell them apart and gets an empty text
// for both.
TEST(Serializers, NullErrorTextIsWrittenEmpty)
{
    Bytes a = build([](void **p, size_t *s) { serialize_errmsg(1, "", p, s); });
    Bytes b =
        build([](void **p, size_t *s) { serialize_errmsg(1, nullptr, p, s); });
    EXPECT_EQ(a, b);
}

TEST(Serializers, LargePayloadGrowsTheBuilder)
{
    // 65539 bytes, chosen by two properties: it is not a multiple of 4, so padding is needed, and
    // it does not fit in 16 bits, where it would be cut to 3.
    std::vector<uint8_t> payload(64 * 1024 + 3);
    // Neighbouring bytes differ and the pattern repeats every 256 bytes, so data shifted by a few
    // places while the buffer grows would fail the comparison.
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = uint8_t(i * 7);
    // Capturing by reference is fine here because build calls the lambda before it returns, while
    // payload is still alive.
    Bytes b = build([&](void **p, size_t *s) {
        serialize_pubmsg("big", payload.data(), payload.size(), 2, true, p, s);
    });
    // Stops the test if nothing was built, as the reads below need a real buffer.
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(0u, b.size() % 4);

    char *topic = nullptr;
    void *data = nullptr;
    size_t len = 0;
    int qos = 0;
    bool retain = false;
    ASSERT_EQ(0,
              deserialize_pubmsg(b.data(), &topic, &data, &len, &qos, &retain));
    EXPECT_STREQ("big", topic);
    // Must be an ASSERT and come before memcmp, which would otherwise read past the end of a
    // shorter copy.
    ASSERT_EQ(payload.size(), len);
    EXPECT_EQ(0, memcmp(payload.data(), data, len));
    EXPECT_EQ(2, qos);
    EXPECT_TRUE(retain);
    free(topic);
    free(data);
}

} // namespace
