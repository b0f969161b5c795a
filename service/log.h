// vantord's log: one line per event. Under systemd (stderr is the journal
// stream it set up) each line goes to the journal with its priority; on a
// terminal or into a file, to stderr with the local time in front.
#ifndef VANTORD_LOG_H
#define VANTORD_LOG_H

namespace vantord
{

// The syslog priorities.
enum class Level { error = 3, warning = 4, notice = 5, info = 6 };

// Decides once, before any thread starts, where lines go: to the journal
// (sd_journal_send) when stderr is the journal stream systemd connected,
// else to stderr.
void log_init();

// Lines less important than level are dropped (notice until set). Safe
// from any thread.
void log_set_level(Level level);
Level log_level();

// Names of the levels as the log-level setting takes them ("warning"), and
// back; false for a name that is none.
const char *level_name(Level level);
bool level_from_name(const char *name, Level *level);

// Writes one line; safe from any thread. The text must never carry a
// password or a message payload.
void log(Level level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// For tests: every line written is also handed to sink (with arg), from
// the thread that logged it, until the sink is set back to nullptr.
using LogSink = void (*)(Level level, const char *text, void *arg);
void log_set_sink(LogSink sink, void *arg);

} // namespace vantord

#endif
