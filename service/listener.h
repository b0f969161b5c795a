// The endpoint clients dial. For an IPC endpoint this also owns the socket
// file: its directory, mode and group.
#ifndef VANTORD_LISTENER_H
#define VANTORD_LISTENER_H

#include <nng/nng.h>

#include "config.h"

namespace vantord
{

// Starts listening on config.listen; logs and returns false on failure.
bool listener_start(nng_socket sock, const Config &config, nng_listener *out);

} // namespace vantord

#endif
