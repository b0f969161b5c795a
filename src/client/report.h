// How client operations report a failure: one warning line through GLib and
// an optional error text for the caller.
#ifndef VANTOR_CLIENT_REPORT_H
#define VANTOR_CLIENT_REPORT_H

#include <glib.h>

// Every format begins with "%s", which always receives the empty string.
#define VANTOR_WARN(fmt, ...)                                                  \
    g_log(nullptr, G_LOG_LEVEL_WARNING, fmt, "", ##__VA_ARGS__)

namespace vantor::client
{

// Stores a new GLib copy of text through error, if error is non-NULL. The
// text is copied as it stands (it may be the service's own words) and the
// pointer the variable held before is neither read nor freed: it belongs to
// the caller.
inline void set_error(char **error, const char *text) noexcept
{
    if (error != nullptr)
        *error = g_strdup(text);
}

} // namespace vantor::client

#endif
