// What Vantor_send and Vantor_send_async tell their caller: an outcome
// turned into a VantorOutcome, with the words the older calls would have
// logged, and nothing logged.
#ifndef VANTOR_CLIENT_SEND_H
#define VANTOR_CLIENT_SEND_H

#include "replies.h"
#include "report.h"
#include "vantor.h"

namespace vantor::client
{

// Fills *out from o and what the reply carried. never_sent says that
// nothing of the request can have reached the service. out->text is a
// literal, or a new GLib string also stored in *owned (the caller frees
// it once the text is no longer needed); *owned is NULL otherwise.
void tell(const Outcome &o, const ReplyData &data, bool never_sent,
          VantorOutcome *out, char **owned) noexcept;

// A failure of a step, as a text: "STEP: WHY".
void tell_failure(const char *step, const char *why, unsigned flags,
                  VantorOutcome *out, char **owned) noexcept;

} // namespace vantor::client

#endif
