#include "publication.h"

#include <cstdint>
#include <cstring>

#include <mosquitto.h>

#include "properties.h"
#include "vantor_messages_generated.h"
#include "verify.h"

namespace vantord
{

const char kPayloadTooLarge[] = "payload too large";

const char *topic_fault(const char *name, size_t name_len)
{
    if (name_len == 0)
        return "invalid topic: empty";
    if (name_len > kMaxTopic)
        return "invalid topic: longer than 65535 bytes";
    if (std::memchr(name, '\0', name_len) != nullptr)
        return "invalid topic: contains a NUL byte";
    if (std::memchr(name, '+', name_len) != nullptr ||
        std::memchr(name, '#', name_len) != nullptr)
        return "invalid topic: wildcards '+' and '#' cannot be published to";
    // libmosquitto's own rule, which also refuses control characters and
    // non-characters that plain UTF-8 decoding would let through.
    if (mosquitto_validate_utf8(name, static_cast<int>(name_len)) !=
        MOSQ_ERR_SUCCESS)
        return "invalid topic: not valid UTF-8";
    return nullptr;
}

const char *apply_topic_prefix(const std::string &prefix, Publication *pub,
                               std::string *room)
{
    if (prefix.empty())
        return nullptr;
    if (prefix.size() + pub->topic_len > kMaxTopic)
        return "invalid topic: longer than 65535 bytes with the topic prefix";
    room->assign(prefix);
    room->append(pub->topic, pub->topic_len);
    pub->topic = room->c_str();
    pub->topic_len = room->size();
    return nullptr;
}

const char *publication_read(const void *body, size_t len, size_t max_payload,
                             Publication *out, std::string *props)
{
    // The verifier bounds every offset and length by len and checks that
    // strings end in a NUL, so the table can be read in place afterwards.
    if (!vantor::codec::verify_pubmsg(body, len))
        return "malformed publish request: not a valid PubMsg table";
    auto msg = flatbuffers::GetRoot<vantor::wire::PubMsg>(body);

    // A field the sender left out reads as empty, like the codec's reader.
    const flatbuffers::String *topic = msg->topic();
    const char *name = topic != nullptr ? topic->c_str() : "";
    size_t name_len = topic != nullptr ? topic->size() : 0;
    if (const char *bad = topic_fault(name, name_len))
        return bad;

    int qos = msg->qos();
    if (qos < 0 || qos > 2)
        return "invalid qos: must be 0, 1 or 2";

    const flatbuffers::Vector<uint8_t> *payload = msg->payload();
    size_t payload_len = payload != nullptr ? payload->size() : 0;
    if (payload_len > max_payload)
        return kPayloadTooLarge;

    // A message of the first four fields alone has a vtable too short for
    // the properties: one comparison, and nothing else read.
    out->props = nullptr;
    out->props_len = 0;
    // (The verifier checked the vtable; the generated class hides it.)
    auto table = reinterpret_cast<const uint8_t *>(msg);
    auto vtable_size = flatbuffers::ReadScalar<flatbuffers::voffset_t>(
        table - flatbuffers::ReadScalar<flatbuffers::soffset_t>(table));
    if (vtable_size > vantor::wire::PubMsg::VT_EXPIRY) {
        const char *bad = props_encode(*msg, props);
        if (bad != nullptr)
            return bad;
        if (!props->empty()) {
            out->props = props->data();
            out->props_len = props->size();
        }
    }

    out->topic = name;
    out->topic_len = name_len;
    out->payload = payload != nullptr ? payload->data() : nullptr;
    out->payload_len = payload_len;
    out->qos = qos;
    out->retain = msg->retain();
    return nullptr;
}

} // namespace vantord
