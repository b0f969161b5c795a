// PubMsg: the body of a publish request.
#include "vantor.h"

#include <vector>

#include "builder.h"
#include "publish.h"
#include "vantor_messages_generated.h"

using namespace vantor::codec;
using vantor::wire::PubMsg;

namespace vantor::codec
{

void serialize_publish(const PublishFields &f, void **out_buf,
                       size_t *out_size) noexcept
{
    if (out_buf == nullptr || out_size == nullptr)
        return;
    *out_buf = nullptr;
    *out_size = 0;
    // Refuse what would not fit in a buffer rather than letting the builder
    // overflow: the parts are summed with each checked against what is left.
    size_t left = kMaxContent;
    auto fits = [&left](size_t len) {
        if (len > left)
            return false;
        left -= len;
        return true;
    };
    if (!fits(f.topic.len) || !fits(f.payload.len) ||
        !fits(f.content_type.len) || !fits(f.response_topic.len) ||
        !fits(f.correlation_data.len))
        return;
    for (size_t i = 0; i < f.user_property_count; i++)
        if (!fits(f.user_properties[i].name.len) ||
            !fits(f.user_properties[i].value.len) || !fits(16))
            return;

    serialize_table(
        out_buf, out_size, [&](flatbuffers::FlatBufferBuilder &fbb) {
            // The properties' strings and vectors go first, so that without
            // them the buffer is laid out exactly as it always was.
            flatbuffers::Offset<flatbuffers::String> content_type, response;
            flatbuffers::Offset<flatbuffers::Vector<uint8_t>> correlation;
            flatbuffers::Offset<flatbuffers::Vector<
                flatbuffers::Offset<vantor::wire::UserProperty>>>
                users;
            if (f.has_content_type)
                content_type =
                    fbb.CreateString(f.content_type.data, f.content_type.len);
            if (f.has_response_topic)
                response = fbb.CreateString(f.response_topic.data,
                                            f.response_topic.len);
            if (f.has_correlation_data)
                correlation = fbb.CreateVector(
                    reinterpret_cast<const uint8_t *>(f.correlation_data.data),
                    f.correlation_data.len);
            if (f.user_property_count > 0) {
                std::vector<flatbuffers::Offset<vantor::wire::UserProperty>>
                    pairs;
                pairs.reserve(f.user_property_count);
                for (size_t i = 0; i < f.user_property_count; i++) {
                    const UserPropertySpan &p = f.user_properties[i];
                    auto name = fbb.CreateString(p.name.data, p.name.len);
                    auto value = fbb.CreateString(p.value.data, p.value.len);
                    pairs.push_back(
                        vantor::wire::CreateUserProperty(fbb, name, value));
                }
                users = fbb.CreateVector(pairs);
            }
            auto topic_off = fbb.CreateString(f.topic.data, f.topic.len);
            auto payload_off = fbb.CreateVector(
                reinterpret_cast<const uint8_t *>(f.payload.data),
                f.payload.len);
            // The order in which fields are added decides the table's layout.
            auto start = fbb.StartTable();
            fbb.AddOffset(PubMsg::VT_PAYLOAD, payload_off);
            fbb.AddOffset(PubMsg::VT_TOPIC, topic_off);
            if (f.user_property_count > 0)
                fbb.AddOffset(PubMsg::VT_USER_PROPERTIES, users);
            if (f.has_correlation_data)
                fbb.AddOffset(PubMsg::VT_CORRELATION_DATA, correlation);
            if (f.has_response_topic)
                fbb.AddOffset(PubMsg::VT_RESPONSE_TOPIC, response);
            if (f.has_content_type)
                fbb.AddOffset(PubMsg::VT_CONTENT_TYPE, content_type);
            fbb.AddElement<uint32_t>(PubMsg::VT_EXPIRY, f.expiry, 0);
            fbb.AddElement<int16_t>(PubMsg::VT_QOS, static_cast<int16_t>(f.qos),
                                    0);
            fbb.AddElement<uint8_t>(PubMsg::VT_RETAIN, f.retain ? 1 : 0, 0);
            fbb.AddElement<uint8_t>(PubMsg::VT_PAYLOAD_UTF8,
                                    f.payload_utf8 ? 1 : 0, 0);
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
    PublishFields fields;
    fields.topic = {topic, strlen(topic)};
    fields.payload = {static_cast<const char *>(payload), payload_len};
    fields.qos = qos;
    fields.retain = retain;
    serialize_publish(fields, out_buf, out_size);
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
