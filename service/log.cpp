#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace vantord
{

namespace
{

bool to_journal = false;

std::mutex sink_mu;
LogSink sink = nullptr; // guarded by sink_mu
void *sink_arg = nullptr;

// systemd names the stream it connected stderr to in JOURNAL_STREAM
// ("device:inode"); a stderr redirected elsewhere by the user does not
// match and keeps the plain prefix.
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

const char *level_name(Level level)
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

} // namespace

void log_init()
{
    to_journal = stderr_is_journal();
}

void log_set_sink(LogSink s, void *arg)
{
    std::lock_guard<std::mutex> lock(sink_mu);
    sink = s;
    sink_arg = arg;
}

void log(Level level, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);

    // One fprintf per line: stdio locks the stream for the call, so lines
    // from different threads never interleave.
    if (to_journal)
        std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), text);
    else
        std::fprintf(stderr, "vantord: %s%s\n", level_name(level), text);

    std::lock_guard<std::mutex> lock(sink_mu);
    if (sink != nullptr)
        sink(level, text, sink_arg);
}

} // namespace vantord
