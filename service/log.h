// vantord's log: one line per event on stderr, where journald picks it up
// when the service runs under systemd.
#ifndef VANTORD_LOG_H
#define VANTORD_LOG_H

namespace vantord
{

enum class Level { error = 3, warning = 4, notice = 5, info = 6 };

// Decides once, before any thread starts, whether lines go to the journal
// (which then wants a "<N>" priority prefix) or to a terminal.
void log_init();

// Writes one line; safe from any thread. The text must never carry a
// password or a message payload.
void log(Level level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// For tests: every line is also handed to sink (with arg), from the thread
// that logged it, until the sink is set back to nullptr.
using LogSink = void (*)(Level level, const char *text, void *arg);
void log_set_sink(LogSink sink, void *arg);

} // namespace vantord

#endif
