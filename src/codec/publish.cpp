// The general builder of a publish request: the four fields and the MQTT
// 5 properties. A message without properties goes the way serialize_pubmsg
// goes, byte for byte.
#include <vector>

#include "builder.h"
#include "publish.h"
#include "vantor_messages_generated.h"

using vantor::wire::PubMsg;

namespace vantor::codec
{

namespace
{

bool has_properties(const PublishFields &f) noexcept
{
    return f.expiry != 0 || f.has_content_type || f.has_response_topic ||
           f.has_correlation_data || f.user_property_count > 0 ||
           f.payload_utf8;
}

} // namespace

void serialize_publish(const PublishFields &f, void **out_buf,
                       size_t *out_size) noexcept
{
    if (out_buf == nullptr || out_size == nullptr)
        return;
    *out_buf = nullptr;
    *out_size = 0;
    if (!has_properties(f)) {
        serialize_plain(f.topic.data, f.topic.len, f.payload.data,
                        f.payload.len, f.qos, f.retain, out_buf, out_size);
        return;
    }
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
