// The publish request with its MQTT 5 properties, and the two reply flags
// that only the library's newer calls read. Internal: not exported from
// the library. serialize_pubmsg is this builder without properties, so a
// message without them has the very bytes it always had.
#ifndef VANTOR_CODEC_PUBLISH_H
#define VANTOR_CODEC_PUBLISH_H

#include <cstddef>
#include <cstdint>

namespace vantor::codec
{

// A length-delimited piece of a message, text or bytes; data NULL with
// len 0 is an empty one.
struct Span {
    const char *data = nullptr;
    size_t len = 0;
};

struct UserPropertySpan {
    Span name;
    Span value;
};

// Everything a publish request may carry. The properties are written only
// when set: a zero expiry, an absent (has_*) text or data, no user
// properties and payload_utf8 false leave their fields out.
struct PublishFields {
    Span topic;
    Span payload;
    int qos = 0;
    bool retain = false;
    uint32_t expiry = 0;
    bool has_content_type = false;
    Span content_type;
    bool has_response_topic = false;
    Span response_topic;
    bool has_correlation_data = false;
    Span correlation_data;
    const UserPropertySpan *user_properties = nullptr;
    size_t user_property_count = 0;
    bool payload_utf8 = false;
};

// Builds the request body as the other serializers do (malloc'd *out_buf,
// NULL when it cannot be built: over FlatBuffers' limit, no memory).
// The four fields alone (topic_len bytes of topic), as serialize_pubmsg
// writes them.
void serialize_plain(const char *topic, size_t topic_len, const void *payload,
                     size_t payload_len, int qos, bool retain, void **out_buf,
                     size_t *out_size) noexcept;

void serialize_publish(const PublishFields &fields, void **out_buf,
                       size_t *out_size) noexcept;

// Readers of a verified body (see verify.h): the acknowledgement's
// properties_dropped, the error reply's not_published.
bool puback_properties_dropped(const void *body) noexcept;
bool errmsg_not_published(const void *body) noexcept;

} // namespace vantor::codec

#endif
