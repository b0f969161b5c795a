// Why a tool could not talk to vantord, in words. The library's texts name
// the step that failed ("Initialization fails", "Receiving fails"); the
// socket file tells why: it is missing, nobody listens on it, or this user
// may not use it.
#ifndef VANTOR_TOOLS_CAUSE_H
#define VANTOR_TOOLS_CAUSE_H

#include <string>

#include "wire.h"

// The socket file of the endpoint libvantor dials.
constexpr const char *kServiceSocket = vantor::wire::kServicePath;

// After a call that failed with VANTOR_FAILED: what the socket file at
// path shows, for example "vantord is not running: no socket at PATH", or
// which group this user would have to join to use it. Empty when it shows
// nothing wrong: vantord listens there and this user may connect.
std::string socket_cause(const char *path = kServiceSocket);

// Whether text (NULL allowed) is vantord's answer to a process that its
// allow lists leave out.
bool is_not_allowed(const char *text);

#endif
