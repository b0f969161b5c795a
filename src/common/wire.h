// The exchange between libvantor and vantord, in one place: the endpoint,
// the message envelope's type codes, the service's error codes, and the
// bytes of nng's IPC transport and request/reply protocol that vantord
// speaks itself.
#ifndef VANTOR_COMMON_WIRE_H
#define VANTOR_COMMON_WIRE_H

#include <cstddef>
#include <cstdint>

namespace vantor::wire
{

// Where clients dial the service.
constexpr const char *kServiceUrl = "ipc:///run/vantord/.reqsock";
constexpr const char *kServicePath = "/run/vantord/.reqsock";

// The envelope: a body, then this 16-bit big-endian type.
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
};

// The code of an error reply. The library reports 1 to 3 as results 2 to
// 4, and every other code as VANTOR_REJECTED.
enum : int16_t {
    kErrNotConnected = 1, // not published: no broker, or shutting down
    kErrInvalid = 2,      // the request itself is wrong
    kErrUnconfirmed = 3,  // no broker confirmation in time, or overloaded
    kErrNotAllowed = 4,   // the peer is not on vantord's allow lists
};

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
