// The client's side of the envelope (src/common/wire.h, wire_nng.h): the
// fixed transport settings and the decoders of the reply bodies.
#ifndef VANTOR_CLIENT_ENVELOPE_H
#define VANTOR_CLIENT_ENVELOPE_H

#include <cstddef>
#include <cstdint>

#include <nng/nng.h>

#include "wire_nng.h"

namespace vantor::client
{

constexpr nng_duration kSendTimeoutMs = 3000;
constexpr nng_duration kRecvTimeoutMs = 3000;
constexpr nng_duration kResendTimeMs = 1000;

// The largest stats reply handed to a caller; vantord's are about 1 KiB.
constexpr size_t kMaxStatsSize = 64 * 1024;

// Decoders for reply bodies. Each first checks that the body, of the length
// the message actually has, holds a well-formed table, so that the readers,
// which take no length, never read past its end. They return 0 or the
// nonzero result that callers log. The flags only the newer calls read
// (properties_dropped, not_published) are read when their pointer is not
// NULL.
int decode_puback(nng_msg *reply, bool *ack, bool *stored,
                  bool *properties_dropped = nullptr) noexcept;
int decode_status(nng_msg *reply, bool *flag1, bool *flag2) noexcept;
int decode_error(nng_msg *reply, int *code, char **message,
                 bool *not_published = nullptr) noexcept;

} // namespace vantor::client

#endif
