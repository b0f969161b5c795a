// The MQTT 5 properties of a publication as vantord keeps them: checked
// and encoded once when the publication is accepted, kept so in memory
// and in the store, and turned into libmosquitto's property list when it
// is sent over MQTT 5.
#ifndef VANTORD_PROPERTIES_H
#define VANTORD_PROPERTIES_H

#include <cstddef>
#include <cstdint>
#include <string>

struct mqtt5__property;

namespace vantor::wire
{
struct PubMsg;
}

namespace vantord
{

// The encoding: its version (kPropsVersion), then each property as in an
// MQTT 5 PUBLISH packet's property section (its identifier, then its
// value: four bytes big-endian for the expiry, one byte for the payload
// format, a 16-bit big-endian length and the bytes for a string or binary
// data, two such for a user property), the message expiry first when
// there is one, the user properties in their order. No properties, no
// bytes at all.
constexpr uint8_t kPropsVersion = 1;

// Checks the properties of msg as the broker would and encodes them into
// *out (emptied first, and left empty when msg has none). Returns NULL,
// or a string literal naming the property that is wrong and why.
const char *props_encode(const vantor::wire::PubMsg &msg, std::string *out);

// The message expiry interval of encoded properties, 0 when they have
// none.
uint32_t props_expiry(const std::string &props);

// Makes libmosquitto's list of the encoded properties for
// mosquitto_publish_v5, with expiry_s as the message expiry interval
// (none when 0) in place of the one encoded: the time left is the
// caller's to count. *list is NULL when there is nothing to send. Returns
// a libmosquitto error code: MOSQ_ERR_MALFORMED_PACKET for bytes that are
// not an encoding of this version (a damaged store row), MOSQ_ERR_NOMEM;
// *list is then freed and NULL.
int props_to_list(const std::string &props, uint32_t expiry_s,
                  struct mqtt5__property **list);

} // namespace vantord

#endif
