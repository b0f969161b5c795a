// The exchange between libvantor and vantord, in one place: the endpoint,
// the message envelope's type trailer, the service's error codes and what
// they mean, and the bytes of nng's IPC transport and request/reply
// protocol that vantord speaks itself. The same trailer on nng messages,
// for the library, the benchmarks and the tests that speak nng, is in
// wire_nng.h beside this file (vantord does not link nng).
#ifndef VANTOR_COMMON_WIRE_H
#define VANTOR_COMMON_WIRE_H

#include <cstddef>
#include <cstdint>

namespace vantor::wire
{

// Where clients dial the service. The macros are for texts put together
// at compile time (--help); code uses the constants.
#define VANTOR_WIRE_SERVICE_PATH "/run/vantord/.reqsock"
#define VANTOR_WIRE_SERVICE_URL "ipc://" VANTOR_WIRE_SERVICE_PATH
constexpr const char *kServiceUrl = VANTOR_WIRE_SERVICE_URL;
constexpr const char *kServicePath = VANTOR_WIRE_SERVICE_PATH;

// The envelope: a body, then its type as a 16-bit big-endian trailer of
// kTypeSize bytes. A message shorter than the trailer has no type.
constexpr size_t kTypeSize = 2;
enum : uint16_t {
    kTypeError = 0,   // reply: ErrMsg
    kTypePublish = 1, // request: PubMsg
    kTypePuback = 2,  // reply: PubAckMsg
    kTypeStatus = 3,  // request: empty; reply: StatusMsg
    // request: empty; reply: vantord's counters, a UTF-8 JSON object
    // without NUL. A vantord older than it answers with kErrInvalid,
    // "unknown request type 4".
    kTypeStats = 4,
    // request: an operator's command on the store's dead letters, UTF-8
    // text of 1 to kMaxDeadLettersCommand bytes without NUL: "list",
    // "requeue ID|all" or "purge ID|all"; reply: what was done, or the
    // list, as text (kErrInvalid when it cannot be done). Only root and
    // vantord's own user may ask (kErrNotAllowed for others). A vantord
    // older than it answers with kErrInvalid, "unknown request type 5".
    kTypeDeadLetters = 5,
};
constexpr size_t kMaxDeadLettersCommand = 64;

// The type at the end of a message of size bytes (size >= kTypeSize).
inline uint16_t type_at(const uint8_t *msg, size_t size)
{
    return static_cast<uint16_t>((msg[size - 2] << 8) | msg[size - 1]);
}

// Writes type as the trailer at out, which has room for kTypeSize bytes.
inline void put_type(uint8_t *out, uint16_t type)
{
    out[0] = static_cast<uint8_t>(type >> 8);
    out[1] = static_cast<uint8_t>(type);
}

// The code of an error reply, with the service's text beside it. The
// library reports 1 to 3 as results 2 to 4 (VANTOR_SERVICE_ERROR_1..3,
// convert_error_code) and every other code as VANTOR_REJECTED.
enum : int16_t {
    // Nothing was published: vantord is not connected to its broker (also
    // when the connection did not come back while the publication waited
    // to be sent), or it is shutting down.
    kErrNotConnected = 1,
    // Nothing was published: the request itself is wrong (a malformed
    // body, a bad topic or qos, a payload over max-payload, a type
    // vantord does not know).
    kErrInvalid = 2,
    // The broker did not confirm the publication in time, or before the
    // connection or vantord ended (it may still be delivered); or vantord
    // is overloaded: its outbox is full, or the publication waited behind
    // others and was withdrawn (then nothing was published). The text
    // says which.
    kErrUnconfirmed = 3,
    // Nothing was published: the peer is not on vantord's allow lists.
    // Every request of such a peer gets it, whatever its type.
    kErrNotAllowed = 4,
};

// The MQTT 5 properties a publish request may carry: each text or data
// within MQTT's two-byte length, and at most kMaxUserProperties user
// properties (name and value pairs), so that no request makes a
// publication's properties grow without bound.
constexpr size_t kMaxPropertySize = 65535;
constexpr size_t kMaxUserProperties = 32;
// The most those properties add to a publish request: the content type,
// response topic and correlation data, and a name and a value per user
// property, each at its limit with FlatBuffers' length, NUL and padding
// (8 bytes), plus each user property's table, vtable and offset (24), and
// the request table's own fields for them (64).
constexpr size_t kMaxPropertiesBytes =
    (3 + 2 * kMaxUserProperties) * (kMaxPropertySize + 8) +
    kMaxUserProperties * 24 + 64;

// nng's IPC transport (SP over a unix stream socket). Each side first
// sends 8 bytes: 0x00 'S' 'P' 0x00, its protocol as 16-bit big-endian, and
// two zero bytes. Then every message is one frame: kFrameMessage, a 64-bit
// big-endian length, and that many bytes.
constexpr size_t kHandshakeSize = 8;
constexpr uint16_t kProtoReq0 = 0x30;
constexpr uint16_t kProtoRep0 = 0x31;
constexpr uint8_t kFrameMessage = 0x01;
constexpr size_t kFrameHeaderSize = 9;

// REQ0/REP0: a request starts with its backtrace, 32-bit big-endian words
// up to and including the first with kRequestIdBit set (the request id
// chosen by the REQ socket; the words before it were added by devices).
// A reply carries the backtrace back unchanged before its body. Like nng,
// a request with more words than kMaxBacktraceWords is dropped.
constexpr uint32_t kRequestIdBit = 0x80000000u;
constexpr size_t kMaxBacktraceWords = 8;

} // namespace vantor::wire

#endif
