// The envelope's type trailer (wire.h) on an nng message, with nng's own
// calls: for everything on the client's side of the exchange. vantord reads
// and writes the same bytes by hand (wire::type_at, wire::put_type).
#ifndef VANTOR_COMMON_WIRE_NNG_H
#define VANTOR_COMMON_WIRE_NNG_H

#include <cstdint>

#include <nng/nng.h>

#include "wire.h"

namespace vantor::wire
{

// Appends type as the trailer; 0 or nng's error number.
inline int append_type(nng_msg *msg, uint16_t type) noexcept
{
    return nng_msg_append_u16(msg, type);
}

// Takes the trailer off into *type (0 when there is none); 0, or nng's
// error number for a message shorter than the trailer.
inline int chop_type(nng_msg *msg, uint16_t *type) noexcept
{
    *type = 0;
    return nng_msg_chop_u16(msg, type);
}

} // namespace vantor::wire

#endif
