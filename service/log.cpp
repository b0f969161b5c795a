#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

// Every line would otherwise carry this file's name and line as its
// CODE_FILE and CODE_LINE, which tell nothing.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

namespace vantord
{

namespace
{

enum class Out {
    terminal, // stderr, each line with the time in front
    journal,  // sd_journal_send, with the priority as a field
    stream,   // stderr is the journal stream: the priority as a prefix
};
Out out = Out::terminal;

std::atomic<int> threshold{static_cast<int>(Level::notice)};

std::mutex sink_mu;
LogSink sink = nullptr; // guarded by sink_mu
void *sink_arg = nullptr;

// libsystemd has no call that tells whether stderr is the journal: systemd
// names the stream it connected stderr to in JOURNAL_STREAM
// ("device:inode"), so a stderr redirected elsewhere by the user does not
// match and keeps the terminal's format.
bool stderr_is_journal()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0)
        return false;
    return st.st_dev == dev && st.st_ino == ino;
}

// Where sd_journal_send writes (systemd-journald.socket); a sandbox that
// hides it leaves the stream, with the priority as its "<N>" prefix.
bool journal_socket_there()
{
    struct stat st;
    return stat("/run/systemd/journal/socket", &st) == 0 &&
           S_ISSOCK(st.st_mode);
}

const char *prefix_of(Level level)
{
    switch (level) {
    case Level::error:
        return "error: ";
    case Level::warning:
        return "warning: ";
    default:
        return "";
    }
}

// sd-daemon's own prefixes, which journald reads off a stream line.
const char *stream_prefix(Level level)
{
    switch (level) {
    case Level::error:
        return SD_ERR;
    case Level::warning:
        return SD_WARNING;
    case Level::notice:
        return SD_NOTICE;
    case Level::info:
        return SD_INFO;
    }
    return SD_NOTICE;
}

// ISO 8601 in local time, to the millisecond: 2024-03-05T14:07:09.042+01:00
void timestamp(char *buf, size_t size)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    // strftime gives +hhmm; ISO 8601 with separators wants +hh:mm.
    if (std::strftime(zone, sizeof zone, "%z", &tm) != 5)
        std::strcpy(zone, "+0000");
    std::snprintf(buf, size, "%s.%03ld%.3s:%s", date,
                  static_cast<long>(ts.tv_nsec / 1000000), zone, zone + 3);
}

} // namespace

void log_init()
{
    if (!stderr_is_journal())
        out = Out::terminal;
    else
        out = journal_socket_there() ? Out::journal : Out::stream;
}

void log_set_level(Level level)
{
    threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level log_level()
{
    return static_cast<Level>(threshold.load(std::memory_order_relaxed));
}

const char *level_name(Level level)
{
    switch (level) {
    case Level::error:
        return "error";
    case Level::warning:
        return "warning";
    case Level::notice:
        return "notice";
    case Level::info:
        return "info";
    }
    return "notice";
}

bool level_from_name(const char *name, Level *level)
{
    for (Level l : {Level::error, Level::warning, Level::notice, Level::info}) {
        if (std::strcmp(name, level_name(l)) == 0) {
            *level = l;
            return true;
        }
    }
    return false;
}

void log_set_sink(LogSink s, void *arg)
{
    std::lock_guard<std::mutex> lock(sink_mu);
    sink = s;
    sink_arg = arg;
}

void log(Level level, const char *fmt, ...)
{
    if (static_cast<int>(level) > threshold.load(std::memory_order_relaxed))
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);

    // One fprintf per line: stdio locks the stream for the call, so lines
    // from different threads never interleave.
    switch (out) {
    case Out::journal:
        if (sd_journal_send("MESSAGE=%s", text, "PRIORITY=%d",
                            static_cast<int>(level),
                            "SYSLOG_IDENTIFIER=vantord", nullptr) >= 0)
            break;
        // Refused (the sandbox, the journal's limits): the stream still
        // takes the line.
        [[fallthrough]];
    case Out::stream:
        std::fprintf(stderr, "%s%s\n", stream_prefix(level), text);
        break;
    case Out::terminal: {
        char when[64];
        timestamp(when, sizeof when);
        std::fprintf(stderr, "%s vantord: %s%s\n", when, prefix_of(level),
                     text);
        break;
    }
    }

    std::lock_guard<std::mutex> lock(sink_mu);
    if (sink != nullptr)
        sink(level, text, sink_arg);
}

bool log_due(Burst *b, std::chrono::steady_clock::time_point now)
{
    if (b->logged && now - b->at < std::chrono::seconds(10))
        return false;
    b->logged = true;
    b->at = now;
    return true;
}

} // namespace vantord
