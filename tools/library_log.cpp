#include "library_log.h"

#include <cstdio>

#include <glib.h>

namespace
{

bool show_warnings = false;

// Called on the thread that logged, which for asynchronous publishes is one
// of nng's; a single fprintf keeps each line whole.
void on_warning(const char *, GLogLevelFlags, const char *message,
                void *user_data)
{
    if (!show_warnings)
        return;
    std::fprintf(stderr, "%s: libvantor: %s\n",
                 static_cast<const char *>(user_data), message);
}

} // namespace

void library_log_setup(const char *prog, bool show)
{
    show_warnings = show;
    // The library logs in the default (NULL) domain and only warnings;
    // anything more severe keeps GLib's own handling.
    g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, on_warning,
                      const_cast<char *>(prog));
}
