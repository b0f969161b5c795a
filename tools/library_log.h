// libvantor reports each failure twice: as a result with a text, which the
// tools print themselves, and as a GLib warning naming the nng call that
// failed. The warnings are noise to most users, so they are shown only on
// request.
#ifndef VANTOR_TOOLS_LIBRARY_LOG_H
#define VANTOR_TOOLS_LIBRARY_LOG_H

// Shows the library's warnings on stderr, prefixed with prog, when show is
// set, and drops them otherwise. prog must outlive every later log call.
void library_log_setup(const char *prog, bool show);

#endif
