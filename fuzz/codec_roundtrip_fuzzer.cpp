// The codec with arbitrary field values: whatever a serializer writes, the
// check that guards the readers accepts at the buffer's exact length, the
// reader gives back the values that went in, and writing the same values
// again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "vantor.h"
#include "verify.h"

using namespace vantor::codec;

namespace
{

// One serialized buffer, freed with the object.
struct Buffer {
    void *data = nullptr;
    size_t size = 0;

    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer()
    {
        std::free(data);
    }

    bool same_bytes(const Buffer &other) const
    {
        return size == other.size && std::memcmp(data, other.data, size) == 0;
    }
};

// What every finished buffer is, whatever it holds.
void check_finished(const Buffer &b)
{
    FUZZ_CHECK(b.data != nullptr);
    FUZZ_CHECK(b.size > 0 && b.size % 4 == 0);
}

void pubmsg(FuzzedDataProvider &in)
{
    int qos = in.ConsumeIntegral<int>();
    bool retain = in.ConsumeBool();
    bool null_payload = in.ConsumeBool();
    // The topic travels up to its first NUL, like any C string.
    std::string topic_in = in.ConsumeRandomLengthString();
    const char *topic = topic_in.c_str();
    std::vector<uint8_t> payload = in.ConsumeRemainingBytes<uint8_t>();
    // A NULL payload is allowed only when it is empty.
    const void *bytes =
        payload.empty() && null_payload ? nullptr : payload.data();

    Buffer b, again;
    serialize_pubmsg(topic, bytes, payload.size(), qos, retain, &b.data,
                     &b.size);
    serialize_pubmsg(topic, bytes, payload.size(), qos, retain, &again.data,
                     &again.size);
    check_finished(b);
    FUZZ_CHECK(b.same_bytes(again));
    FUZZ_CHECK(verify_pubmsg(b.data, b.size));

    char *topic_out = nullptr;
    void *payload_out = nullptr;
    size_t len_out = 0;
    int qos_out = 0;
    bool retain_out = !retain;
    FUZZ_CHECK(deserialize_pubmsg(b.data, &topic_out, &payload_out, &len_out,
                                  &qos_out, &retain_out) == 0);
    FUZZ_CHECK(topic_out != nullptr && std::strcmp(topic_out, topic) == 0);
    FUZZ_CHECK(len_out == payload.size());
    FUZZ_CHECK(payload_out != nullptr || len_out == 0);
    FUZZ_CHECK(len_out == 0 ||
               std::memcmp(payload_out, payload.data(), len_out) == 0);
    // Only the low 16 bits of qos are stored, and read back signed.
    FUZZ_CHECK(qos_out == int16_t(uint16_t(qos)));
    FUZZ_CHECK(retain_out == retain);
    std::free(topic_out);
    std::free(payload_out);
}

void pubackmsg(FuzzedDataProvider &in)
{
    bool ack = in.ConsumeBool();
    Buffer b, again;
    serialize_pubackmsg(ack, &b.data, &b.size);
    serialize_pubackmsg(ack, &again.data, &again.size);
    check_finished(b);
    FUZZ_CHECK(b.same_bytes(again));
    FUZZ_CHECK(verify_pubackmsg(b.data, b.size));
    bool out = !ack;
    FUZZ_CHECK(deserialize_pubackmsg(b.data, &out) == 0);
    FUZZ_CHECK(out == ack);

    // With the stored flag: unset gives the same bytes, set reads back,
    // and a reader of the ack flag alone still sees the acknowledgement.
    bool stored = in.ConsumeBool();
    Buffer ex;
    serialize_pubackmsg_ex(ack, stored, &ex.data, &ex.size);
    check_finished(ex);
    FUZZ_CHECK(verify_pubackmsg(ex.data, ex.size));
    if (!stored)
        FUZZ_CHECK(ex.same_bytes(b));
    bool ack_out = !ack, stored_out = !stored;
    FUZZ_CHECK(deserialize_pubackmsg_ex(ex.data, &ack_out, &stored_out) == 0);
    FUZZ_CHECK(ack_out == ack && stored_out == stored);
    FUZZ_CHECK(deserialize_pubackmsg(ex.data, &out) == 0);
    FUZZ_CHECK(out == ack);
}

void statusmsg(FuzzedDataProvider &in)
{
    bool flag1 = in.ConsumeBool();
    bool flag2 = in.ConsumeBool();
    Buffer b, again;
    serialize_statusmsg(flag1, flag2, &b.data, &b.size);
    serialize_statusmsg(flag1, flag2, &again.data, &again.size);
    check_finished(b);
    FUZZ_CHECK(b.same_bytes(again));
    FUZZ_CHECK(verify_statusmsg(b.data, b.size));
    bool out1 = !flag1, out2 = !flag2;
    FUZZ_CHECK(deserialize_statusmsg(b.data, &out1, &out2) == 0);
    FUZZ_CHECK(out1 == flag1 && out2 == flag2);
}

void errmsg(FuzzedDataProvider &in)
{
    int16_t code = in.ConsumeIntegral<int16_t>();
    bool null_message = in.ConsumeBool();
    std::string text = in.ConsumeRemainingBytesAsString();
    // A NULL message is written as an empty text.
    const char *message = null_message ? nullptr : text.c_str();
    const char *expected = null_message ? "" : text.c_str();

    Buffer b, again;
    serialize_errmsg(code, message, &b.data, &b.size);
    serialize_errmsg(code, message, &again.data, &again.size);
    check_finished(b);
    FUZZ_CHECK(b.same_bytes(again));
    FUZZ_CHECK(verify_errmsg(b.data, b.size));

    int code_out = ~code;
    char *text_out = nullptr;
    FUZZ_CHECK(deserialize_errmsg(b.data, &code_out, &text_out) == 0);
    FUZZ_CHECK(code_out == code);
    FUZZ_CHECK(text_out != nullptr && std::strcmp(text_out, expected) == 0);
    std::free(text_out);

    // Without a place for the text, only the code is read.
    code_out = ~code;
    FUZZ_CHECK(deserialize_errmsg(b.data, &code_out, nullptr) == 0);
    FUZZ_CHECK(code_out == code);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        pubmsg(in);
        break;
    case 1:
        pubackmsg(in);
        break;
    case 2:
        statusmsg(in);
        break;
    default:
        errmsg(in);
        break;
    }
    return 0;
}
