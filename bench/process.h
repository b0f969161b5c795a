// Child processes of the end-to-end benchmark: the broker, vantord and
// further copies of the benchmark itself, started with posix_spawn and
// stopped by signal.
#ifndef VANTOR_BENCH_PROCESS_H
#define VANTOR_BENCH_PROCESS_H

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "vantor.h"

namespace vantor::bench
{

struct Child {
    pid_t pid = -1;
    int to_child = -1;   // its stdin, when asked for
    int from_child = -1; // its stdout, when asked for
};

// Starts argv[0] (searched in PATH) with its stderr, and its stdout unless
// piped, appended to log_path. Returns a Child with pid -1 on failure.
Child spawn(const std::vector<std::string> &argv, const std::string &log_path,
            bool pipes = false);

// Sends sig and waits for the child to end; closes its pipes.
void stop(Child &child, int sig);

// Waits for the child to end by itself; its exit status, or -1.
int wait_exit(Child &child);

// Reads one line from the child's stdout, waiting at most timeout_ms;
// false on timeout or end of file.
bool read_line(const Child &child, std::string *line, int timeout_ms);

// The resident set of a process in bytes, from /proc; -1 when unknown.
long resident_bytes(pid_t pid);

// The threads a process has now, from /proc; -1 when unknown.
long thread_count(pid_t pid);

// The CPU time a process has used so far, user and system, over all its
// threads including those that have ended, in seconds (utime and stime of
// /proc/PID/stat, so in steps of one clock tick); negative when unknown.
double cpu_seconds(pid_t pid);

// The program running this code, for starting copies of it.
std::string self_path();

// A TCP port on 127.0.0.1 that was free a moment ago, or -1.
int free_port();
// Whether something accepts connections on 127.0.0.1:port.
bool port_open(int port);
// Copies a child's log to stderr, for a step that failed.
void show_log(const std::string &path);

// Starts the broker mosquitto (its path) on 127.0.0.1:port with its
// configuration and log in dir, without limits on the queues towards a
// subscriber (so that it drops nothing while one catches up), and waits
// until it takes connections. pid -1, its log shown, when it does not.
Child start_broker(const std::string &mosquitto, const std::string &dir,
                   int port);

// Starts vantord (its path) on the broker at 127.0.0.1:port, with an
// empty key file in dir so that nothing of the machine's applies, and
// extra arguments after those; its log is dir/NAME.log.
Child start_vantord(const std::string &vantord, const std::string &dir,
                    int port, const std::string &name = "vantord",
                    const std::vector<std::string> &extra = {});

// A handle connected to the service at the endpoint, tried for at most
// timeout_ms; with broker_up, only once the service also reports its
// broker connection. nullptr when it did not come to that in time.
Vantor *connect_handle(int timeout_ms, bool broker_up);

// Polls cond every few milliseconds until it holds (true) or timeout_ms
// have passed (false).
template <typename Cond> bool eventually(Cond cond, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace vantor::bench

#endif
