// The library logs a warning for every publish that a fault cuts off:
// thousands per test here. They are dropped, by a handler that is never
// removed, since jobs cut off by a close may still be logging as a test
// ends.
#include <glib.h>

namespace
{

void drop(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

const guint installed = g_log_set_handler(
    nullptr, GLogLevelFlags(G_LOG_LEVEL_WARNING), drop, nullptr);

} // namespace
