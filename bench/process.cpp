/*
 * Runs the benchmark's helper programs and observes them from outside. spawn() hands back a Child
 * holding the pid and any pipe ends; stop() or wait_exit() reaps it and resets those fields, after
 * which both return at once. The start functions write a configuration file before spawning, and
 * readiness is found by polling: a TCP connect for the broker, an initialised handle for the
 * service. Memory, threads and CPU time come from /proc.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vantor::bench
{

Child spawn(const std::vector<std::string> &argv, const std::string &log_path,
            bool pipes)
{
    Child child;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec on the pipes and the log keeps these descriptors out of this and later
    // children; only the copies made by dup2 survive the exec. A child that inherited the write
    // end of its own stdin would never see end of file there.
    if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0))
        return child;
    int log =
        open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        return child;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, log, 1);
    }
    posix_spawn_file_actions_adddup2(&actions, log, 2);

    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, so rv is what strerror gets
    // below.
    int rv =
        posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(log);
    // The child has its own copies of these ends. If out[1] stayed open here, read_line() would
    // run into its timeout instead of seeing end of file once the child is gone.
    if (pipes) {
        close(in[0]);
        close(out[1]);
    }
    if (rv != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", args[0],
                     std::strerror(rv));
        if (pipes) {
            close(in[1]);
            close(out[0]);
        }
        return child;
    }
    child.pid = pid;
    if (pipes) {
        child.to_child = in[1];
        child.from_child = out[0];
    }
    return child;
}

namespace
{

void close_pipes(Child &child)
{
    if (child.to_child >= 0)
        close(child.to_child);
    if (child.from_child >= 0)
        close(child.from_child);
    child.to_child = child.from_child = -1;
}

} // namespace

// A child ended by a signal gives -1, as does one already reaped. The pipes are closed only after
// the wait, so a child still writing its last output does not hit a broken pipe.
int wait_exit(Child &child)
{
    if (child.pid <= 0)
        return -1;
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    close_pipes(child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(Child &child, int sig)
{
    // kill() with 0 or -1 would signal a whole process group or every process permitted, so a
    // child that never started or was reaped must not get past here.
    if (child.pid <= 0)
        return;
    kill(child.pid, sig);
    wait_exit(child);
}

// Takes one byte at a time because no buffer carries over to the next call, so nothing after the
// newline may be consumed. A last line without a newline yields false, with the partial text left
// in *line.
bool read_line(const Child &child, std::string *line, int timeout_ms)
{
    line->clear();
    for (;;) {
        pollfd p{child.from_child, POLLIN, 0};
        int rv = poll(&p, 1, timeout_ms);
        if (rv <= 0)
            return false;
        char c;
        ssize_t n = read(child.from_child, &c, 1);
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line->push_back(c);
    }
}

namespace
{

// The number after key in /proc/PID/status, or -1.
long status_field(pid_t pid, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (in >> word) {
        if (word == key) {
            long value = -1;
            in >> value;
            return value;
        }
        // Only the first word of a line can be a key, so the rest of the line is skipped unread.
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

} // namespace

long resident_bytes(pid_t pid)
{
    long kib = status_field(pid, "VmRSS:");
    return kib < 0 ? -1 : kib * 1024;
}

long thread_count(pid_t pid)
{
    return status_field(pid, "Threads:");
}

double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    // The command name, field 2, is in parentheses and may hold spaces and
    // parentheses itself; the fields after the last ')' are plain. utime
    // and stime are fields 14 and 15, the 12th and 13th after the name.
    auto name_end = line.rfind(')');
    if (name_end == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(name_end + 1));
    std::string skip;
    // Skips the 11 fields 3 to 13, so the next two read are 14 and 15. Those count clock ticks: at
    // 100 ticks a second, 150 and 50 give 2.0 seconds.
    for (int i = 3; i < 14; i++)
        fields >> skip;
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime))
        return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::string self_path()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return "";
    // readlink() adds no terminator; the size passed above left one byte for it.
    buf[n] = '\0';
    return buf;
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel choose a free one; getsockname() then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool port_open(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    bool ok =
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

void show_log(const std::string &path)
{
    std::ifstream in(path);
    std::cerr << "--- " << path << "\n" << in.rdbuf() << "---\n";
}

Child start_vantord(const std::string &vantord, const std::string &dir,
                    int port, const std::string &name,
                    const std::vector<std::string> &extra)
{
    std::string conf = dir + "/vantord.conf";
    std::ofstream(conf) << "[vantord]\n";
    std::vector<std::string> argv = {vantord, "--broker-port",
                                     std::to_string(port), "--config", conf};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return spawn(argv, dir + "/" + name + ".log");
}

Vantor *connect_handle(int timeout_ms, bool broker_up)
{
    Vantor *handle = nullptr;
    bool ok = eventually(
        [&] {
            // A handle that initialised is kept across polls while the broker connection is
            // awaited; a failed one is deleted and the next poll starts with a new one.
            if (handle == nullptr) {
                Vantor *h = Vantor_new();
                if (Vantor_init(h, nullptr) != VANTOR_OK) {
                    Vantor_delete(h);
                    return false;
                }
                handle = h;
            }
            VantorStatus status{};
            return !broker_up ||
                   (Vantor_get_status(handle, &status, nullptr) == VANTOR_OK &&
                    status.flag1 == 1);
        },
        timeout_ms);
    if (!ok && handle != nullptr) {
        Vantor_delete(handle);
        handle = nullptr;
    }
    return handle;
}

Child start_broker(const std::string &mosquitto, const std::string &dir,
                   int port)
{
    std::string conf = dir + "/mosquitto.conf";
    std::ofstream out(conf);
    out << "listener " << port << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence false\n"
        << "max_inflight_messages 0\n"
        << "max_queued_messages 0\n"
        << "set_tcp_nodelay true\n"
        << "log_dest stderr\n"
        << "log_type error\n"
        << "log_type warning\n";
    // Closing flushes the file, which must be complete before mosquitto starts reading it.
    out.close();
    std::string log = dir + "/mosquitto.log";
    Child broker = spawn({mosquitto, "-c", conf}, log);
    if (broker.pid < 0 || !eventually([&] { return port_open(port); }, 5000)) {
        show_log(log);
        stop(broker, SIGTERM);
        broker.pid = -1;
    }
    return broker;
}

} // namespace vantor::bench
