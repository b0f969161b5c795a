#include "run_tool.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vt
{

namespace
{

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The test process has threads (nng's, libmosquitto's), so the child may
// not allocate between fork and exec: the arguments are made ready first.
std::vector<char *> exec_args(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(char *const *args, const RunAs *as)
{
    // Groups first: once the uid is given up, they can no longer be.
    if (as != nullptr && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 ||
                          setuid(as->uid) != 0))
        _exit(126);
    // Dies with the test rather than living on as an orphan (set after
    // setuid, which clears it).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test ignores SIGPIPE; the tools get the usual disposition.
    signal(SIGPIPE, SIG_DFL);
    execv(args[0], args);
    _exit(127);
}

int exit_status(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

} // namespace

ToolRun run_tool(const std::vector<std::string> &argv, const std::string &input,
                 milliseconds bound, const RunAs *as)
{
    // A tool that exits without reading all its input must not kill the
    // test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    std::vector<char *> args = exec_args(argv);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0)
        fail("pipe2");
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        exec_child(args.data(), as);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    // Feed stdin and drain both outputs together, so that a tool blocked
    // on a full pipe never stalls the test.
    ToolRun run;
    size_t fed = 0;
    int in_fd = in[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    pollfd fds[3] = {
        {out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    auto deadline = Clock::now() + bound;
    bool killed = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left =
            std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 3, int(left.count())) < 0 && errno != EINTR)
            fail("poll");
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            ssize_t n =
                write(fds[2].fd, input.data() + fed, input.size() - fed);
            if (n > 0)
                fed += size_t(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
                fed == input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    for (const pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    run.status = killed ? -1 : exit_status(wait_status);
    return run;
}

bool runnable_by(const RunAs &as, const char *path)
{
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = setgroups(0, nullptr) == 0 && setgid(as.gid) == 0 &&
                  setuid(as.uid) == 0 && access(path, X_OK) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

} // namespace vt
