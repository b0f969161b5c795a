// vantord's log: one line per event. Under systemd (stderr is the journal
// stream it set up) each line goes to the journal with its priority; on a
// terminal or into a file, to stderr with the local time in front.
#ifndef VANTORD_LOG_H
#define VANTORD_LOG_H

#include <chrono>
#include <cstdint>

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

// Lines about a burst of like events (refusals, drops): at most one per
// 10 s, the first at once, each with what happened since the last line.
struct Burst {
    bool logged = false;
    std::chrono::steady_clock::time_point at{};
    uint64_t count = 0;
    uint64_t bytes = 0;
};
// Whether a line is due now; if so, the next is due 10 s later.
bool log_due(Burst *b, std::chrono::steady_clock::time_point now);

// For tests: every line written is also handed to sink (with arg), from
// the thread that logged it, until the sink is set back to nullptr.
using LogSink = void (*)(Level level, const char *text, void *arg);
void log_set_sink(LogSink sink, void *arg);

} // namespace vantord

#endif
