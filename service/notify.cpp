#include "notify.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <systemd/sd-daemon.h>

#include "log.h"

namespace vantord
{

namespace
{

// A status is one line: a reason from elsewhere (libmosquitto, OpenSSL)
// must not start a second one.
std::string one_line(const std::string &text)
{
    std::string s = text;
    for (char &c : s) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return s;
}

void send(const std::string &state)
{
    // The environment stays as it is (0): later calls need NOTIFY_SOCKET
    // too. Nothing is done about a failure: the service manager may not
    // listen, and vantord serves all the same.
    sd_notify(0, state.c_str());
}

} // namespace

void Notifier::ready(const std::string &status)
{
    current_ = one_line(status);
    send("READY=1\nSTATUS=" + current_);
}

void Notifier::status(const std::string &status)
{
    current_ = one_line(status);
    send("STATUS=" + current_);
}

void Notifier::reloading(const std::string &status)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t usec = static_cast<uint64_t>(ts.tv_sec) * 1000000u +
                    static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    char monotonic[64];
    std::snprintf(monotonic, sizeof monotonic, "MONOTONIC_USEC=%" PRIu64, usec);
    send(std::string("RELOADING=1\n") + monotonic +
         "\nSTATUS=" + one_line(status));
}

void Notifier::reloaded()
{
    send("READY=1\nSTATUS=" + current_);
}

void Notifier::stopping(const std::string &status)
{
    current_ = one_line(status);
    send("STOPPING=1\nSTATUS=" + current_);
}

Watchdog::Watchdog(Loop &loop) : loop_(loop)
{
    uint64_t usec = 0;
    int r = sd_watchdog_enabled(0, &usec);
    if (r < 0) {
        log(Level::warning,
            "ignoring the watchdog settings in the "
            "environment (WATCHDOG_USEC, WATCHDOG_PID): %s",
            std::strerror(-r));
        return;
    }
    if (r == 0 || usec == 0)
        return;
    // Half the interval, as sd_watchdog_enabled(3) recommends; at least a
    // millisecond, the loop's resolution.
    uint64_t half_ms = usec / 2000u;
    every_ =
        milliseconds(half_ms > 0 ? static_cast<milliseconds::rep>(half_ms) : 1);
    log(Level::info,
        "telling the service manager's watchdog that vantord "
        "is alive every %lld ms",
        static_cast<long long>(every_.count()));
    arm();
}

Watchdog::~Watchdog()
{
    if (timer_ != 0)
        loop_.cancel(timer_);
}

void Watchdog::arm()
{
    timer_ = loop_.after(every_, [this] {
        timer_ = 0;
        send("WATCHDOG=1");
        arm();
    });
}

} // namespace vantord
