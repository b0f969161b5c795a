// vantord's word to the service manager, through sd_notify(3): READY=1 once
// the socket listens, a STATUS= line at each change of what vantord is
// doing, RELOADING=1 around a SIGHUP, STOPPING=1 at shutdown, and WATCHDOG=1
// from the loop when the unit asks for it (WatchdogSec=). Without
// NOTIFY_SOCKET in the environment (vantord not started by systemd) all of
// it does nothing.
//
// Only the loop thread calls these: the connector thread never does, so
// the datagrams go out in the order of the events they tell of.
#ifndef VANTORD_NOTIFY_H
#define VANTORD_NOTIFY_H

#include <string>

#include "loop.h"

namespace vantord
{

// What vantord says to the service manager, and the status it said last:
// serve() owns the one Notifier, and hands it to whatever reports a change.
class Notifier
{
  public:
    // READY=1, with status as the first STATUS=.
    void ready(const std::string &status);
    // STATUS=status: one line, what vantord is doing now.
    void status(const std::string &status);
    // RELOADING=1 (with the MONOTONIC_USEC= that goes with it) and status;
    // reloaded() then sends READY=1 and the status from before.
    void reloading(const std::string &status);
    void reloaded();
    // STOPPING=1 and status.
    void stopping(const std::string &status);

  private:
    std::string current_; // what the last STATUS= said, for reloaded()
};

// Sends WATCHDOG=1 on a loop timer, every half of the interval the service
// manager wants to hear from vantord within (WATCHDOG_USEC, when
// WATCHDOG_PID is unset or vantord's own): a loop that hangs stops the
// pings, and systemd restarts vantord. Nothing when no interval is set.
class Watchdog
{
  public:
    explicit Watchdog(Loop &loop);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // The time between two pings; zero when there are none.
    milliseconds every() const
    {
        return every_;
    }

  private:
    void arm();

    Loop &loop_;
    milliseconds every_{0};
    Loop::TimerId timer_ = 0;
};

} // namespace vantord

#endif
