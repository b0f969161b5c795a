/*
 * Spawns the service with its stdout on a pipe and follows it by the lines it writes there. Every
 * wait reads through one shared buffer, so text that arrives behind a wanted line is kept for the
 * next wait. pid_ is -1 whenever no child is left to signal or collect, and kill and stop then
 * return at once.
 */
#include "service_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using Clock = std::chrono::steady_clock;

ServiceProcess::ServiceProcess(const std::vector<std::string> &args)
{
    int fds[2];
    // Close-on-exec drops both pipe ends in the child; the copy that the spawn puts on its stdout
    // stays open.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> argv_s{FAULT_SERVICE_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into argv_s, which must not change from here until the spawn.
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // posix_spawn rather than fork: the test process runs nng's threads.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    int rc =
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the child's death shows up as end of file in read_line.
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
        pid_ = -1;
        return;
    }
    ready_ = wait_line("ready");
}

ServiceProcess::~ServiceProcess()
{
    kill();
    if (out_ >= 0)
        close(out_);
}

bool ServiceProcess::read_line(std::string *line, Clock::time_point by)
{
    for (;;) {
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            *line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return true;
        }
        // Rounds down to whole milliseconds, so less than 1 ms left counts as expired. Lines
        // already buffered are returned even then.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            by - Clock::now());
        if (out_ < 0 || left.count() <= 0)
            return false;
        struct pollfd p = {out_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buf[256];
        ssize_t got = read(out_, buf, sizeof buf);
        if (got <= 0)
            return false; // the service is gone
        buffered_.append(buf, static_cast<size_t>(got));
    }
}

bool ServiceProcess::wait_line(const std::string &want,
                               std::chrono::milliseconds limit)
{
    auto by = Clock::now() + limit;
    std::string line;
    // Lines that don't match are consumed, so waits must follow the order of the output.
    while (read_line(&line, by)) {
        if (line == want)
            return true;
    }
    return false;
}

void ServiceProcess::reap()
{
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

bool ServiceProcess::exited_by(Clock::time_point by)
{
    for (;;) {
        pid_t r = waitpid(pid_, nullptr, WNOHANG);
        // An error such as ECHILD also counts as exited, as nothing remains to collect.
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            pid_ = -1;
            return true;
        }
        if (Clock::now() >= by)
            return false;
        usleep(10 * 1000);
    }
}

void ServiceProcess::kill()
{
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGKILL);
    reap();
}

long ServiceProcess::stop()
{
    if (pid_ < 0)
        return -1;
    ::kill(pid_, SIGTERM);
    long n = -1;
    std::string line;
    auto by = Clock::now() + std::chrono::seconds(20);
    while (read_line(&line, by)) {
        if (line.rfind("requests ", 0) == 0) {
            // Skips the nine characters of the prefix: "requests 42" gives 42.
            n = std::atol(line.c_str() + 9);
            break;
        }
    }
    // It has said what it had to; one that then fails to exit is not
    // what the test is about, and is not waited for forever.
    if (!exited_by(Clock::now() + std::chrono::seconds(5)))
        kill();
    return n;
}
