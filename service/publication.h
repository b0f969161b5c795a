// Reads and checks the body of a publish request in place, without copying
// the topic or the payload out of the received message.
#ifndef VANTORD_PUBLICATION_H
#define VANTORD_PUBLICATION_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantord
{

constexpr size_t kMaxTopic = 65535;

// Points into the body it was read from, so it lives only as long as the
// message holding that body.
struct Publication {
    const char *topic; // NUL-terminated, topic_len bytes before the NUL
    size_t topic_len;
    const void *payload;
    size_t payload_len;
    int qos;
    bool retain;
    // The local user who asked for it (set by the request handler).
    unsigned uid = 0;
    // Its MQTT 5 properties, encoded for the store and the session (empty
    // when it has none).
    const void *props = nullptr;
    size_t props_len = 0;
    // The request it came by, for the store to answer a resend of it to
    // a later vantord (set by the request handler; 0: none).
    uint64_t resend_key = 0;
    uint64_t digest = 0;
};

// What publication_read says of a payload over max_payload (this very
// object: compare the pointer); the caller words the answer with the limit.
extern const char kPayloadTooLarge[];

// What MQTT refuses in a topic to publish to (empty, too long, a NUL, a
// wildcard, not valid UTF-8), as a string literal; NULL when it is fine.
const char *topic_fault(const char *topic, size_t len);

// Verifies body (len bytes, aligned to 4) as a PubMsg and checks what the
// broker would refuse. Returns NULL and fills *out when the publication may
// go to the broker, or else a string literal saying what is wrong. Its
// MQTT 5 properties, if it has any, are encoded into *props, which
// out->props points into (properties.h).
const char *publication_read(const void *body, size_t len, size_t max_payload,
                             Publication *out, std::string *props);

// The topic prefix (topic-prefix) put in front of pub's topic, in *room,
// which pub then points into: every publication accepted is filed, stored
// and sent under its full topic. Nothing is done when prefix is empty.
// Returns NULL, or what is wrong with the full topic (its length: a valid
// prefix and a valid topic make a valid topic otherwise).
const char *apply_topic_prefix(const std::string &prefix, Publication *pub,
                               std::string *room);

} // namespace vantord

#endif
