// PubMsg: the body of a publish request.
#include "vantor.h"

#include "builder.h"
#include "publish.h"
#include "vantor_messages_generated.h"

using namespace vantor::codec;
using vantor::wire::PubMsg;

namespace vantor::codec
{

// The four fields of every publication, laid out as they always were: the
// path of every message without properties. Kept in a file of its own
// beside the general builder (publish.cpp), which would otherwise take the
// compiler's inlining budget and cost this one a fifth of its time; and
// flattened, so that the builder's own small steps are inlined whatever
// the compiler would decide for them.
__attribute__((flatten)) void
serialize_plain(const char *topic, size_t topic_len, const void *payload,
                size_t payload_len, int qos, bool retain, void **out_buf,
                size_t *out_size) noexcept
{
    if (topic_len > kMaxContent || payload_len > kMaxContent - topic_len)
        return;
    serialize_table(
        out_buf, out_size, [&](flatbuffers::FlatBufferBuilder &fbb) {
            auto topic_off = fbb.CreateString(topic, topic_len);
            auto payload_off = fbb.CreateVector(
                static_cast<const uint8_t *>(payload), payload_len);
            // The order in which fields are added decides the table's layout.
            auto start = fbb.StartTable();
            fbb.AddOffset(PubMsg::VT_PAYLOAD, payload_off);
            fbb.AddOffset(PubMsg::VT_TOPIC, topic_off);
            fbb.AddElement<int16_t>(PubMsg::VT_QOS, static_cast<int16_t>(qos),
                                    0);
            fbb.AddElement<uint8_t>(PubMsg::VT_RETAIN, retain ? 1 : 0, 0);
            return flatbuffers::Offset<PubMsg>(fbb.EndTable(start));
        });
}

} // namespace vantor::codec

extern "C" void serialize_pubmsg(const char *topic, const void *payload,
                                 size_t payload_len, int qos, bool retain,
                                 void **out_buf, size_t *out_size)
{
    if (out_buf == nullptr || out_size == nullptr)
        return;
    *out_buf = nullptr;
    *out_size = 0;
    // Refuse what cannot be read safely rather than reading through NULL.
    if (topic == nullptr || (payload == nullptr && payload_len != 0))
        return;
    serialize_plain(topic, strlen(topic), payload, payload_len, qos, retain,
                    out_buf, out_size);
}

extern "C" int deserialize_pubmsg(const void *buf, char **topic, void **payload,
                                  size_t *payload_len, int *qos, bool *retain)
{
    if (buf == nullptr)
        return -1;
    auto msg = flatbuffers::GetRoot<PubMsg>(buf);

    *topic = copy_string(msg->topic());

    auto bytes = msg->payload();
    if (bytes == nullptr) {
        *payload_len = 0;
    } else {
        size_t len = bytes->size();
        void *copy = std::malloc(len);
        if (copy != nullptr && len > 0)
            std::memcpy(copy, bytes->data(), len);
        // Out of memory, the length says so too: a NULL payload with a
        // length would have the caller read from NULL.
        *payload_len = copy != nullptr ? len : 0;
        *payload = copy;
    }

    *qos = msg->qos();
    *retain = msg->retain();
    return 0;
}
