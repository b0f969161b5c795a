// Design notes
//
// The properties are encoded once, when a publication is accepted, and
// the bytes stay the same from then on: in the Outgoing record, in the
// store's props column, and until the send, where props_to_list() reads
// them into libmosquitto's list. The first byte is the encoding's version
// (kPropsVersion); a reader of another version refuses the bytes instead
// of guessing. After it come the properties as MQTT 5 writes them in a
// PUBLISH packet, so that what is checked here is what the broker gets.
//
// Invariants:
// - Every string is within kMaxPropertySize, has no NUL (libmosquitto's
//   list takes C strings) and passes mosquitto_validate_utf8, the rule
//   libmosquitto applies when the list is made; the response topic also
//   follows the rules of a topic that is published to (not empty, no
//   wildcard). There are at most kMaxUserProperties user properties.
// - The message expiry, when there is one, is the first property, so
//   that props_expiry() reads it without decoding the rest.
// - Bytes read back (the store's) are length-checked at every step: a
//   damaged row is refused, never read past its end.
#include "properties.h"

#include <cstring>

#include <glib.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "vantor_messages_generated.h"
#include "wire.h"

namespace vantord
{

namespace wire = vantor::wire;

namespace
{

// What is said of one string property, by what is wrong with it.
struct StringTexts {
    const char *too_long;
    const char *nul;
    const char *not_utf8;
};

const StringTexts kContentType = {
    "invalid content type: longer than 65535 bytes",
    "invalid content type: contains a NUL byte",
    "invalid content type: not valid UTF-8"};
const StringTexts kResponseTopic = {
    "invalid response topic: longer than 65535 bytes",
    "invalid response topic: contains a NUL byte",
    "invalid response topic: not valid UTF-8"};
const StringTexts kPropertyName = {
    "invalid user property: a name longer than 65535 bytes",
    "invalid user property: a name contains a NUL byte",
    "invalid user property: a name is not valid UTF-8"};
const StringTexts kPropertyValue = {
    "invalid user property: a value longer than 65535 bytes",
    "invalid user property: a value contains a NUL byte",
    "invalid user property: a value is not valid UTF-8"};

// An absent string reads as empty.
const char *check_string(const flatbuffers::String *s, const StringTexts &t)
{
    if (s == nullptr)
        return nullptr;
    if (s->size() > wire::kMaxPropertySize)
        return t.too_long;
    if (std::memchr(s->data(), '\0', s->size()) != nullptr)
        return t.nul;
    if (mosquitto_validate_utf8(s->data(), static_cast<int>(s->size())) !=
        MOSQ_ERR_SUCCESS)
        return t.not_utf8;
    return nullptr;
}

// Well-formed UTF-8 as Unicode defines it, U+0000 included: what a
// payload marked as UTF-8 must be. GLib's check stops at a NUL, so the
// runs between them are checked one by one.
bool well_formed_utf8(const char *p, size_t n)
{
    while (n > 0) {
        const void *nul = std::memchr(p, '\0', n);
        size_t run =
            nul != nullptr
                ? static_cast<size_t>(static_cast<const char *>(nul) - p)
                : n;
        if (run > 0 &&
            !g_utf8_validate_len(p, static_cast<gsize>(run), nullptr))
            return false;
        if (nul == nullptr)
            break;
        p += run + 1;
        n -= run + 1;
    }
    return true;
}

void put16(std::string *out, size_t v)
{
    out->push_back(static_cast<char>((v >> 8) & 0xff));
    out->push_back(static_cast<char>(v & 0xff));
}

void put_bytes(std::string *out, uint8_t id, const void *p, size_t n)
{
    out->push_back(static_cast<char>(id));
    put16(out, n);
    out->append(static_cast<const char *>(p), n);
}

// Reads the encoding, one property at a time, never past its end.
class Reader
{
  public:
    explicit Reader(const std::string &props)
        : p_(reinterpret_cast<const uint8_t *>(props.data())),
          end_(p_ + props.size())
    {
    }
    bool version()
    {
        return p_ < end_ && *p_++ == kPropsVersion;
    }
    bool done() const
    {
        return p_ == end_;
    }
    bool byte(uint8_t *v)
    {
        if (end_ - p_ < 1)
            return false;
        *v = *p_++;
        return true;
    }
    bool u32(uint32_t *v)
    {
        if (end_ - p_ < 4)
            return false;
        *v = (uint32_t{p_[0]} << 24) | (uint32_t{p_[1]} << 16) |
             (uint32_t{p_[2]} << 8) | uint32_t{p_[3]};
        p_ += 4;
        return true;
    }
    // A length-prefixed value, copied (libmosquitto wants C strings).
    bool bytes(std::string *v)
    {
        if (end_ - p_ < 2)
            return false;
        size_t n = (size_t{p_[0]} << 8) | size_t{p_[1]};
        p_ += 2;
        if (static_cast<size_t>(end_ - p_) < n)
            return false;
        v->assign(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        return true;
    }

  private:
    const uint8_t *p_;
    const uint8_t *end_;
};

} // namespace

const char *props_encode(const wire::PubMsg &msg, std::string *out)
{
    out->clear();
    const flatbuffers::String *content_type = msg.content_type();
    const flatbuffers::String *response_topic = msg.response_topic();
    const flatbuffers::Vector<uint8_t> *correlation = msg.correlation_data();
    const auto *user = msg.user_properties();
    const char *bad = check_string(content_type, kContentType);
    if (bad != nullptr)
        return bad;
    if (response_topic != nullptr) {
        if (response_topic->size() == 0)
            return "invalid response topic: empty";
        if ((bad = check_string(response_topic, kResponseTopic)) != nullptr)
            return bad;
        if (std::memchr(response_topic->data(), '+', response_topic->size()) !=
                nullptr ||
            std::memchr(response_topic->data(), '#', response_topic->size()) !=
                nullptr)
            return "invalid response topic: wildcards '+' and '#' are not "
                   "allowed";
    }
    if (correlation != nullptr && correlation->size() > wire::kMaxPropertySize)
        return "invalid correlation data: longer than 65535 bytes";
    if (user != nullptr) {
        if (user->size() > wire::kMaxUserProperties)
            return "invalid user properties: more than 32";
        for (const wire::UserProperty *u : *user) {
            if ((bad = check_string(u->name(), kPropertyName)) != nullptr ||
                (bad = check_string(u->value(), kPropertyValue)) != nullptr)
                return bad;
        }
    }
    const flatbuffers::Vector<uint8_t> *payload = msg.payload();
    if (msg.payload_utf8() && payload != nullptr &&
        !well_formed_utf8(reinterpret_cast<const char *>(payload->data()),
                          payload->size()))
        return "invalid payload: marked as UTF-8 but not valid UTF-8";

    uint32_t expiry = msg.expiry();
    bool any = expiry != 0 || msg.payload_utf8() || content_type != nullptr ||
               response_topic != nullptr || correlation != nullptr ||
               (user != nullptr && user->size() > 0);
    if (!any)
        return nullptr;
    out->push_back(static_cast<char>(kPropsVersion));
    if (expiry != 0) {
        out->push_back(static_cast<char>(MQTT_PROP_MESSAGE_EXPIRY_INTERVAL));
        for (int shift = 24; shift >= 0; shift -= 8)
            out->push_back(static_cast<char>((expiry >> shift) & 0xff));
    }
    if (msg.payload_utf8()) {
        out->push_back(static_cast<char>(MQTT_PROP_PAYLOAD_FORMAT_INDICATOR));
        out->push_back(1);
    }
    if (content_type != nullptr)
        put_bytes(out, MQTT_PROP_CONTENT_TYPE, content_type->data(),
                  content_type->size());
    if (response_topic != nullptr)
        put_bytes(out, MQTT_PROP_RESPONSE_TOPIC, response_topic->data(),
                  response_topic->size());
    if (correlation != nullptr)
        put_bytes(out, MQTT_PROP_CORRELATION_DATA, correlation->data(),
                  correlation->size());
    if (user != nullptr) {
        for (const wire::UserProperty *u : *user) {
            const flatbuffers::String *name = u->name();
            const flatbuffers::String *value = u->value();
            put_bytes(out, MQTT_PROP_USER_PROPERTY,
                      name != nullptr ? name->data() : "",
                      name != nullptr ? name->size() : 0);
            put16(out, value != nullptr ? value->size() : 0);
            if (value != nullptr)
                out->append(value->data(), value->size());
        }
    }
    return nullptr;
}

uint32_t props_expiry(const std::string &props)
{
    Reader r(props);
    uint8_t id = 0;
    uint32_t expiry = 0;
    if (!r.version() || !r.byte(&id) ||
        id != MQTT_PROP_MESSAGE_EXPIRY_INTERVAL || !r.u32(&expiry))
        return 0;
    return expiry;
}

int props_to_list(const std::string &props, uint32_t expiry_s,
                  mosquitto_property **list)
{
    *list = nullptr;
    int rc = MOSQ_ERR_SUCCESS;
    if (expiry_s != 0)
        rc = mosquitto_property_add_int32(
            list, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry_s);
    Reader r(props);
    if (rc == MOSQ_ERR_SUCCESS && !props.empty() && !r.version())
        rc = MOSQ_ERR_MALFORMED_PACKET;
    std::string a, b;
    while (rc == MOSQ_ERR_SUCCESS && !props.empty() && !r.done()) {
        uint8_t id = 0, format = 0;
        uint32_t expiry = 0;
        if (!r.byte(&id)) {
            rc = MOSQ_ERR_MALFORMED_PACKET;
            break;
        }
        switch (id) {
        case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL:
            // Counted down by the caller: expiry_s replaces it.
            rc = r.u32(&expiry) ? MOSQ_ERR_SUCCESS : MOSQ_ERR_MALFORMED_PACKET;
            break;
        case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR:
            rc = r.byte(&format) ? mosquitto_property_add_byte(list, id, format)
                                 : MOSQ_ERR_MALFORMED_PACKET;
            break;
        case MQTT_PROP_CONTENT_TYPE:
        case MQTT_PROP_RESPONSE_TOPIC:
            rc = r.bytes(&a) && a.find('\0') == std::string::npos
                     ? mosquitto_property_add_string(list, id, a.c_str())
                     : MOSQ_ERR_MALFORMED_PACKET;
            break;
        case MQTT_PROP_CORRELATION_DATA:
            rc = r.bytes(&a)
                     ? mosquitto_property_add_binary(
                           list, id, a.data(), static_cast<uint16_t>(a.size()))
                     : MOSQ_ERR_MALFORMED_PACKET;
            break;
        case MQTT_PROP_USER_PROPERTY:
            rc = r.bytes(&a) && r.bytes(&b) &&
                         a.find('\0') == std::string::npos &&
                         b.find('\0') == std::string::npos
                     ? mosquitto_property_add_string_pair(list, id, a.c_str(),
                                                          b.c_str())
                     : MOSQ_ERR_MALFORMED_PACKET;
            break;
        default:
            rc = MOSQ_ERR_MALFORMED_PACKET;
            break;
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_property_free_all(list);
        *list = nullptr;
        // What libmosquitto refuses in bytes read back is their damage too.
        if (rc != MOSQ_ERR_NOMEM)
            rc = MOSQ_ERR_MALFORMED_PACKET;
    }
    return rc;
}

} // namespace vantord
