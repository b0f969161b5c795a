// Design notes
//
// - A connection's input goes through two gates. Reading (EPOLLIN) is
//   wanted only while its replies are written as they come (reading_:
//   they are down to max_unsent, or half of it after a pause) and it
//   holds no input it has not handled (held_). Handling stops mid-buffer,
//   with the rest kept in in_ (at most one read), once the round's budget
//   of requests_per_turn is spent or work_unsent bytes of replies wait:
//   the connection is then held. A held connection is taken up by the
//   server's pass, a timer set at the end of the turn and so run in the
//   next one, after that turn's ready descriptors; it is put in the pass
//   only while its unsent replies are below work_unsent (flush() puts it
//   back when they drain). So a peer that sends without reading costs
//   one read of input and work_unsent of replies, and the rest of what it
//   sends stays in the kernel; none of its replies is dropped.
// - Each round (a read, or a pass) handles at most requests_per_turn
//   requests of a connection, so a turn is bounded by that times the
//   ready connections; the pass accepts waiting connections before it
//   handles anything.
// - A half-sent message (in_ holding an incomplete one, while not held)
//   is charged, by the memory in_ holds for it (its capacity, which
//   grows by doubling), to its user's and to the total budget; past one, the
//   connection whose message began longest ago is closed, until both are
//   met again. Held input is not charged: it is bounded by one read.
// - A paused connection is checked every quarter of stall_timeout: what
//   the socket takes is written, and the kernel is asked how much of
//   what was written the peer has not read yet. Any byte written, or any
//   byte fewer unread than at the last check, is progress; a connection
//   without progress for stall_timeout is closed. Where the kernel does
//   not tell, only writing counts.
#include "server.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

#include "log.h"

namespace vantord
{

namespace wire = vantor::wire;

namespace
{

// Bounds the accepting done in one turn, so that a burst of dialling clients does not hold up
// those already connected: a queue of 128 takes two turns.
constexpr int kAcceptsPerTurn = 64;
// Read at most this much from one connection per turn: a fast sender
// cannot starve the others.
constexpr size_t kReadChunk = 64 * 1024;
// Descriptors kept for everything but client connections: the broker
// connection, the loop's own, a TLS handshake, the log.
constexpr size_t kReservedFds = 64;
// The text logged by Server::refuse says "in the last minute", so the two must change together.
constexpr std::chrono::seconds kLogRefusalsEvery{60};
// A user with fewer connections than this still gets one of the last
// places (an eighth of max-connections).
constexpr size_t kFewConnections = 4;

// "/run/a.sock" gives "/run", "/a.sock" gives "/" and a bare "a.sock" gives ".", so the result can
// always be opened as a directory.
std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fails when the path and its terminating zero do not fit in sun_path: with the 108 bytes Linux
// has there, 107 characters fit and 108 do not. The zero itself comes from the memset and is
// counted in the length.
bool fill_addr(const std::string &path, sockaddr_un *addr, socklen_t *len)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path)
        return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                  path.size() + 1);
    return true;
}

// Whether something accepts connections on the socket file at path.
bool someone_listens(const std::string &path)
{
    sockaddr_un addr;
    socklen_t len = 0;
    if (!fill_addr(path, &addr, &len))
        return false;
    // Only a real connect tells a live server from a file left behind by one that died: the
    // leftover refuses the connection, and start() may then replace it.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool live = connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 ||
                errno == EAGAIN;
    ::close(fd);
    return live;
}

// The directory of the socket must be one that only vantord's user (or
// root) can change: otherwise another user could put a socket of their
// own, or a symlink, where clients look for vantord.
bool check_dir(const std::string &dir)
{
    struct stat st;
    // lstat and not stat, so that a symbolic link is seen as itself and turned down below instead
    // of being followed.
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
            log(Level::error, "cannot create %s: %s", dir.c_str(),
                std::strerror(errno));
            return false;
        }
    }
    // Looked at again even when it was just created: the checks below judge what is at the path
    // now.
    if (lstat(dir.c_str(), &st) != 0) {
        log(Level::error, "cannot use %s: %s", dir.c_str(),
            std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        log(Level::error, "cannot use %s for the socket: not a directory%s",
            dir.c_str(), S_ISLNK(st.st_mode) ? " (a symbolic link)" : "");
        return false;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        log(Level::error,
            "refusing to serve in %s: it is owned by uid %u, not by "
            "vantord's user (uid %u) or root",
            dir.c_str(), static_cast<unsigned>(st.st_uid),
            static_cast<unsigned>(geteuid()));
        return false;
    }
    // The sticky bit does not help: a directory of mode 1777, such as /tmp usually is, is refused
    // just like one of mode 0777.
    if (st.st_mode & S_IWOTH) {
        log(Level::error,
            "refusing to serve in %s: every user may write to it (mode "
            "%04o); make it writable by its owner only",
            dir.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

// Lets vantord hold what max-connections asks for, within the hard limit.
size_t descriptor_room(size_t wanted)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return wanted;
    // For example, 1000 connections need 1064 descriptors. If the hard limit is 512, the soft
    // limit is raised to 512 and the room left is 512 - 64 = 448.
    rlim_t need = static_cast<rlim_t>(wanted + kReservedFds);
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
        rl.rlim_cur =
            rl.rlim_max == RLIM_INFINITY ? need : std::min(need, rl.rlim_max);
        // The result is not checked; the limit is read back instead, and what it says then
        // decides.
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= need)
        return wanted;
    // With a limit of 128 or less, taking off the whole reserve would leave little or nothing, so
    // half goes to clients: a limit of 100 gives 50.
    size_t room = rl.rlim_cur > kReservedFds * 2
                      ? static_cast<size_t>(rl.rlim_cur) - kReservedFds
                      : static_cast<size_t>(rl.rlim_cur) / 2;
    log(Level::warning,
        "the descriptor limit (%llu) leaves room for %zu client connections, "
        "not max-connections=%zu",
        static_cast<unsigned long long>(rl.rlim_cur), room, wanted);
    return room;
}

} // namespace

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(Server &server, uint64_t id, int fd, const Peer &peer,
                       bool allowed)
    : server_(server), id_(id), fd_(fd), peer_(peer), allowed_(allowed),
      accepted_(server.loop_.now())
{
    // Our half of the handshake is queued at once, without waiting for the peer's. It leaves with
    // the flush at the end of this turn, and the peer's own handshake is timed from accepted_.
    uint8_t hs[wire::kHandshakeSize];
    handshake_bytes(wire::kProtoRep0, hs);
    out_.append(hs, sizeof hs);
    server_.mark_dirty(this);
    arm_deadline();
}

Connection::~Connection()
{
    // After close() the timer is 0 and the descriptor -1, so nothing is released twice. This does
    // the work only for a connection destroyed without having been closed.
    if (timer_ != 0)
        server_.loop_.cancel(timer_);
    if (fd_ >= 0) {
        server_.loop_.unwatch(fd_);
        ::close(fd_);
    }
}

void Connection::on_io(uint32_t events)
{
    if (closed_)
        return;
    // Writing comes first because a flush that drains enough output turns reading on again, and
    // the input of the same event can then be read. The flush may also close the connection, hence
    // the second look at closed_.
    if (events & EPOLLOUT)
        flush();
    if (!closed_ && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        on_readable();
}

void Connection::on_readable()
{
    if (!reading_ || held_)
        return; // a hang-up is heard when it is read again, or written to
    // Straight into the server's scratch: a connection holds memory of its
    // own only for a message that has not arrived in full.
    budget_ = server_.limits_.requests_per_turn;
    uint8_t *buf = server_.scratch(kReadChunk);
    ssize_t n = recv(fd_, buf, kReadChunk, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        close("read failed");
        return;
    }
    if (n == 0) {
        close(nullptr); // the peer hung up
        return;
    }
    feed(buf, static_cast<size_t>(n));
}

void Connection::feed(const uint8_t *p, size_t n)
{
    if (closed_)
        return;
    if (budget_ == 0)
        budget_ = server_.limits_.requests_per_turn; // a round of its own
    if (in_.empty() && !held_) {
        // The common case: whole messages in what arrived, read where they
        // are. Only what is left (a tail that is not complete yet, or what
        // this round had no room for) is kept.
        size_t used = process(p, n);
        if (!closed_ && used < n)
            in_.append(p + used, n - used);
    } else {
        in_.append(p, n);
        if (!held_) {
            size_t used = process(in_.data(), in_.size());
            if (!closed_)
                in_.consume(used);
        }
    }
    budget_ = 0;
    after_input();
}

void Connection::take_up()
{
    if (closed_ || !held_)
        return;
    held_ = false;
    budget_ = server_.limits_.requests_per_turn;
    size_t used = process(in_.data(), in_.size());
    if (closed_)
        return;
    in_.consume(used);
    budget_ = 0;
    after_input();
}

void Connection::after_input()
{
    if (closed_)
        return;
    if (in_.empty())
        in_.shrink_if_idle(kReadChunk);
    size_t partial = held_ || in_.empty() ? 0 : in_.capacity();
    if (partial != charged_) {
        server_.charge(this, partial);
        if (closed_)
            return;
    }
    if (held_ && out_.size() < server_.limits_.work_unsent)
        server_.want_pass(this);
    update_interest();
    arm_deadline();
}

size_t Connection::process(const uint8_t *p, size_t n)
{
    size_t used = 0;
    bool completed = false;

    if (state_ == State::handshake) {
        if (n < wire::kHandshakeSize)
            return 0;
        if (!handshake_from(p, wire::kProtoReq0)) {
            close_for(Fault::protocol,
                      "its handshake is not that of an nng REQ0 socket");
            return n;
        }
        used = wire::kHandshakeSize;
        state_ = State::open;
        completed = true;
    }

    const size_t limit = server_.limits_.max_message;
    while (!closed_) {
        if (discard_left_ > 0) {
            // The rest of a message over the limit: only its backtrace is
            // kept, to answer it; the rest goes as it arrives.
            size_t take = static_cast<size_t>(
                std::min<uint64_t>(discard_left_, n - used));
            size_t keep = std::min(take, sizeof discard_head_ - discard_have_);
            std::memcpy(discard_head_ + discard_have_, p + used, keep);
            discard_have_ += keep;
            discard_left_ -= take;
            used += take;
            if (discard_left_ > 0)
                break;
            completed = true;
            if (!oversized_done())
                return n;
            continue;
        }
        size_t frame = 0;
        uint64_t declared = 0;
        FrameResult r =
            next_frame(p + used, n - used, limit, &frame, &declared);
        if (r == FrameResult::need_more)
            break;
        if (budget_ == 0 || out_.size() >= server_.limits_.work_unsent) {
            // Left for a later round, where it is; nothing more is read.
            held_ = true;
            break;
        }
        budget_--;
        if (r == FrameResult::bad_type) {
            close_for(Fault::protocol, "it sent a frame that is not a message");
            return n;
        }
        if (r == FrameResult::too_large) {
            // Read past, not into memory, and answered with the limit.
            used += wire::kFrameHeaderSize;
            discard_size_ = declared;
            discard_left_ = declared;
            discard_have_ = 0;
            oversized_started();
            continue;
        }
        const uint8_t *msg = p + used + wire::kFrameHeaderSize;
        size_t len = frame - wire::kFrameHeaderSize;
        used += frame;
        completed = true;
        size_t bt = 0;
        switch (split_backtrace(msg, len, &bt)) {
        case SplitResult::ok:
            server_.handler_.on_request(*this, msg, bt, msg + bt, len - bt);
            break;
        case SplitResult::too_many_hops:
            break; // as nng does: dropped, the peer stays
        case SplitResult::garbage:
            close_for(Fault::protocol,
                      "it sent a request without a request id");
            return n;
        }
    }
    if (held_ || (used == n && discard_left_ == 0)) {
        // Held input waits for vantord, not for the peer.
        partial_ = false;
    } else if (state_ == State::open && (completed || !partial_)) {
        // A new message has begun: its time starts now.
        partial_ = true;
        partial_since_ = server_.loop_.now();
    }
    return used;
}

void Connection::oversized_started()
{
    // The message's time runs from its header, as for any other.
    partial_ = true;
    partial_since_ = server_.loop_.now();
}

// The whole of a message over the limit has gone by: answer it by its
// backtrace, which must have been within its first words.
bool Connection::oversized_done()
{
    size_t bt = 0;
    size_t have =
        static_cast<size_t>(std::min<uint64_t>(discard_have_, discard_size_));
    switch (split_backtrace(discard_head_, have, &bt)) {
    case SplitResult::ok:
        server_.handler_.on_oversized(*this, discard_head_, bt, discard_size_);
        return true;
    case SplitResult::too_many_hops:
        return true;
    case SplitResult::garbage:
        close_for(Fault::protocol, "it sent a request without a request id");
        return false;
    }
    return true;
}

void Connection::reply(const uint8_t *backtrace, size_t backtrace_size,
                       const void *body, size_t body_size, uint16_t type)
{
    if (closed_)
        return;
    append_reply(out_, backtrace, backtrace_size, body, body_size, type);
    replied_ = true;
    server_.stats_.replies_sent++;
    if (!dirty_)
        server_.mark_dirty(this);
}

void Connection::flush()
{
    if (closed_)
        return;
    const ConnectionLimits &lim = server_.limits_;
    Time now = server_.loop_.now();
    if (fd_ < 0) {
        out_.consume(out_.size());
    }
    while (!out_.empty()) {
        ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out_.consume(static_cast<size_t>(n));
            last_progress_ = last_check_ = now;
            unread_ = -1; // there is more of it unread now
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        close(nullptr); // the peer is gone
        return;
    }
    // Once written, the handshake's buffer goes: a connection that has
    // asked nothing yet holds no memory for replies. One that has keeps
    // it for the next.
    if (out_.empty())
        out_.shrink_if_idle(replied_ ? kReadChunk : 0);

    bool was_reading = reading_;
    if (out_.size() > lim.max_unsent)
        reading_ = false;
    else if (out_.size() <= lim.max_unsent / 2)
        reading_ = true;
    if (was_reading && !reading_) {
        last_progress_ = last_check_ = now;
        unread_ = -1;
    }
    if (!was_reading && reading_ && partial_)
        partial_since_ = now; // the wait was ours, not the peer's
    if (held_ && out_.size() < lim.work_unsent)
        server_.want_pass(this);
    update_interest();
    arm_deadline();
}

void Connection::update_interest()
{
    if (fd_ < 0)
        return;
    uint32_t want =
        (reading_ && !held_ ? EPOLLIN : 0u) | (out_.empty() ? 0u : EPOLLOUT);
    if (want == interest_ && watched_)
        return;
    // Held with nothing to write, it wants nothing, and stays registered.
    if (!watched_)
        watched_ = server_.loop_.watch(fd_, want, this);
    else
        server_.loop_.rewatch(fd_, want, this);
    interest_ = want;
}

Time Connection::deadline() const
{
    const ConnectionLimits &lim = server_.limits_;
    if (state_ == State::handshake)
        return accepted_ + lim.handshake_timeout;
    if (!reading_)
        return std::min(last_progress_ + lim.stall_timeout,
                        last_check_ + lim.stall_timeout / 4);
    if (partial_)
        return partial_since_ + lim.message_timeout;
    return Time::max();
}

// One timer at a time, set for the earliest deadline it knows of and
// moved on lazily when it fires early: deadlines move on with nearly
// every read, timers should not.
void Connection::arm_deadline()
{
    Time when = deadline();
    if (when == Time::max() || fd_ < 0)
        return;
    // A timer that is too early is left alone. If it stands at 10 s and the deadline has moved to
    // 14 s, it fires at 10, on_deadline() finds time left and sets it for 14. Only an earlier
    // deadline replaces a timer.
    if (timer_ != 0 && timer_at_ <= when)
        return;
    if (timer_ != 0)
        server_.loop_.cancel(timer_);
    timer_at_ = when;
    timer_ = server_.loop_.at(when, [this] { on_deadline(); });
}

void Connection::on_deadline()
{
    timer_ = 0;
    if (closed_)
        return;
    Time when = deadline();
    if (when == Time::max())
        return;
    if (server_.loop_.now() < when) {
        arm_deadline();
        return;
    }
    if (state_ == State::handshake)
        close_for(Fault::timeout,
                  "it did not complete the connection handshake in time");
    else if (!reading_)
        on_stall_check();
    else
        close_for(Fault::timeout, "it did not complete a message in time");
}

// Whether a paused peer took any of its replies since the last check.
void Connection::on_stall_check()
{
    Time now = server_.loop_.now();
    flush(); // whatever the socket takes now is progress
    if (closed_ || reading_)
        return;
    int64_t unread = server_.unread_by_peer(*this);
    if (unread >= 0 && unread_ >= 0 && unread < unread_)
        last_progress_ = now;
    unread_ = unread;
    last_check_ = now;
    if (now - last_progress_ >= server_.limits_.stall_timeout) {
        close_for(Fault::timeout, "it has not read its replies for too long");
        return;
    }
    arm_deadline();
}

void Connection::close_for(Fault fault, const char *why)
{
    if (closed_)
        return;
    ClientCounts &c = server_.stats_.clients;
    (fault == Fault::protocol ? c.refused_protocol : c.refused_timeouts)++;
    close(why);
}

void Connection::close(const char *why)
{
    if (closed_)
        return;
    closed_ = true;
    if (why != nullptr)
        server_.refuse(peer_, "closed a connection of", why);
    if (timer_ != 0) {
        server_.loop_.cancel(timer_);
        timer_ = 0;
    }
    server_.closed(this); // hands it, and its descriptor, to the loop
}

// ---------------------------------------------------------------------------
// Server

Server::Server(Loop &loop, const Config &config, RequestHandler &handler,
               Stats &stats)
    : loop_(loop), config_(config), handler_(handler), stats_(stats),
      access_(config)
{
    // The payload, a topic and the MQTT 5 properties at their largest,
    // the rest of the table, and the backtrace: max-payload bounds the
    // payload alone.
    limits_.max_message = config.max_payload + 65535 + 1024 +
                          wire::kMaxPropertiesBytes +
                          4 * wire::kMaxBacktraceWords;
}

Server::~Server()
{
    if (pass_timer_ != 0)
        loop_.cancel(pass_timer_);
    if (diag_fd_ >= 0)
        ::close(diag_fd_);
    close_all();
    if (listen_fd_ >= 0)
        loop_.close(listen_fd_, this);
    if (spare_fd_ >= 0)
        ::close(spare_fd_);
}

bool Server::start()
{
    path_ = ipc_url_path(config_.listen);
    std::string dir = dir_of(path_);
    if (!check_dir(dir))
        return false;

    struct stat st;
    if (lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            log(Level::error,
                "cannot serve on %s: it exists and is not a "
                "socket",
                path_.c_str());
            return false;
        }
        if (someone_listens(path_)) {
            log(Level::error,
                "another vantord serves on %s (its socket accepts "
                "connections); not replacing it",
                path_.c_str());
            return false;
        }
    }

    // Bound under a temporary name with no permissions at all, given its
    // mode and group there, and only then renamed into place: there is no
    // moment at which clients find a socket with other permissions.
    std::string tmp = path_ + ".new." + std::to_string(getpid());
    sockaddr_un addr;
    socklen_t addr_len = 0;
    if (!fill_addr(tmp, &addr, &addr_len)) {
        log(Level::error, "cannot serve on %s: the path is too long",
            path_.c_str());
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log(Level::error, "cannot open a socket: %s", std::strerror(errno));
        return false;
    }
    unlink(tmp.c_str());
    mode_t old_mask = umask(0777);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), addr_len);
    int err = errno;
    umask(old_mask);
    int dfd = -1;
    const char *step = "bind";
    if (rc == 0) {
        dfd = open(dir.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::string name = base_of(tmp);
        step = "set the group of";
        if (dfd < 0)
            rc = -1, err = errno;
        else if (config_.has_socket_group &&
                 fchownat(dfd, name.c_str(), static_cast<uid_t>(-1),
                          config_.socket_group, AT_SYMLINK_NOFOLLOW) != 0)
            rc = -1, err = errno;
        else if ((step = "set the mode of",
                  fchmodat(dfd, name.c_str(), config_.socket_mode, 0) != 0))
            rc = -1, err = errno;
        else if ((step = "listen on", listen(fd, SOMAXCONN) != 0))
            rc = -1, err = errno;
        else if ((step = "move into place",
                  renameat(dfd, name.c_str(), dfd, base_of(path_).c_str()) !=
                      0))
            rc = -1, err = errno;
    }
    if (dfd >= 0)
        ::close(dfd);
    if (rc != 0) {
        log(Level::error, "cannot %s the socket %s: %s", step, tmp.c_str(),
            std::strerror(err));
        unlink(tmp.c_str());
        ::close(fd);
        return false;
    }
    listen_fd_ = fd;
    loop_.watch(listen_fd_, EPOLLIN, this);
    max_connections_ = descriptor_room(config_.max_connections);
    spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return true;
}

void Server::stop_listening()
{
    if (listen_fd_ < 0)
        return;
    loop_.close(listen_fd_, this);
    listen_fd_ = -1;
    // Only our own file: another vantord may have taken the path since.
    struct stat st;
    if (!path_.empty() && lstat(path_.c_str(), &st) == 0 &&
        S_ISSOCK(st.st_mode) && !someone_listens(path_))
        unlink(path_.c_str());
}

void Server::close_all()
{
    // Each close removes its entry from conns_, which would break a loop running over the map
    // itself, so the pointers are copied first.
    std::vector<Connection *> all;
    for (auto &kv : conns_)
        all.push_back(kv.second.get());
    for (Connection *c : all)
        c->close(nullptr);
}

// Null once the connection has closed. Ids are counted up and not reused, unlike descriptors, so
// an answer that comes late cannot reach a newer client.
Connection *Server::find(uint64_t id)
{
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
}

size_t Server::unsent() const
{
    size_t n = 0;
    for (const auto &kv : conns_)
        n += kv.second->fd_ >= 0 ? kv.second->out_.size() : 0;
    return n;
}

Connection *Server::adopt(int fd, const Peer &peer, bool allowed)
{
    uint64_t id = next_id_++;
    auto conn = std::make_unique<Connection>(*this, id, fd, peer, allowed);
    Connection *c = conn.get();
    if (!c->allowed())
        refuse(peer, "refusing every request of a connection of",
               "not allowed by allow-uid or allow-gid");
    conns_.emplace(id, std::move(conn));
    per_uid_[peer.uid]++;
    stats_.clients.accepted++;
    c->update_interest();
    return c;
}

void Server::on_io(uint32_t)
{
    accept_some();
}

void Server::accept_some()
{
    for (int i = 0; i < kAcceptsPerTurn && listen_fd_ >= 0; i++) {
        int fd =
            accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                return;
            if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
                // Out of descriptors: take the waiting peer off the queue
                // with the spare one, or the listener stays readable and
                // the loop spins.
                ::close(spare_fd_);
                int shed = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (shed >= 0)
                    ::close(shed);
                spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
                turn_away(Peer{}, "vantord is out of descriptors");
                return;
            }
            log(Level::warning, "cannot accept a connection: %s",
                std::strerror(errno));
            return;
        }
        Peer peer;
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            ::close(fd);
            continue;
        }
        peer.uid = cred.uid;
        peer.gid = cred.gid;
        peer.pid = cred.pid;
        if (conns_.size() >= max_connections_) {
            ::close(fd);
            turn_away(peer, "vantord has max-connections clients already");
            continue;
        }
        auto held = per_uid_.find(peer.uid);
        size_t has = held == per_uid_.end() ? 0 : held->second;
        if (has >= config_.max_connections_per_uid) {
            ::close(fd);
            turn_away(peer, "its user has max-connections-per-uid "
                            "connections already");
            continue;
        }
        // A user that is refused every request is told so on a few
        // connections; more would only hold answers it does not read.
        bool allowed = access_.allowed(peer, loop_.now());
        if (!allowed && has >= config_.max_connections_refused_per_uid) {
            ::close(fd);
            turn_away(peer, "it is not on the allow lists and its user has "
                            "max-connections-refused-per-uid connections "
                            "already");
            continue;
        }
        // The last places are kept for users with few connections, so
        // that several hoarding users together cannot take them all.
        if (conns_.size() >= max_connections_ - max_connections_ / 8 &&
            has >= kFewConnections) {
            ::close(fd);
            turn_away(peer, "vantord is nearly full and keeps the rest for "
                            "users with few connections");
            continue;
        }
        if (limits_.socket_buffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &limits_.socket_buffer,
                       sizeof limits_.socket_buffer);
        log(Level::info, "accepted a connection of uid %u (pid %d)",
            static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
        adopt(fd, peer, allowed);
    }
}

void Server::refuse(const Peer &peer, const char *what, const char *why)
{
    // Keyed by uid and reason: a client that is refused redials many
    // times a second, a slow one may time out often.
    uint64_t key = (uint64_t{peer.uid} << 32) ^ std::hash<std::string>()(why);
    Refusals &r = refusals_[key];
    Time now = loop_.now();
    // The first refusal of a kind is logged at once and those in the next 60 seconds are only
    // counted. If 500 follow, the first one after that minute is logged with "500 more".
    if (r.logged != Time{} && now - r.logged < kLogRefusalsEvery) {
        r.since++;
        return;
    }
    if (r.since > 0)
        log(Level::warning,
            "%s uid %u (pid %d): %s (and %lu more like it in the last "
            "minute)",
            what, static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid),
            why, r.since);
    else
        log(Level::warning, "%s uid %u (pid %d): %s", what,
            static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid), why);
    r.logged = now;
    r.since = 0;
    // Bounds the memory used for many users and reasons. Forgetting everything costs only the
    // pending counts and perhaps a repeated log line.
    if (refusals_.size() > 4096)
        refusals_.clear();
}

void Server::turn_away(const Peer &peer, const char *why)
{
    stats_.clients.refused_limits++;
    refuse(peer, "refused a connection of", why);
}

void Server::closed(Connection *conn)
{
    auto it = conns_.find(conn->id_);
    if (it == conns_.end())
        return;
    if (conn->dirty_) {
        auto d = std::find(dirty_.begin(), dirty_.end(), conn);
        if (d != dirty_.end())
            dirty_.erase(d);
        conn->dirty_ = false;
    }
    if (conn->queued_) {
        auto q = std::find(ready_.begin(), ready_.end(), conn);
        if (q != ready_.end())
            ready_.erase(q);
        conn->queued_ = false;
    }
    if (conn->charged_ > 0)
        charge(conn, 0);
    size_t &n = per_uid_[conn->peer_.uid];
    if (--n == 0)
        per_uid_.erase(conn->peer_.uid);
    // Its events may still be in this turn's batch: the loop drops them
    // and frees it at the end of the turn.
    int fd = conn->fd_;
    conn->fd_ = -1;
    loop_.retire(fd, std::move(it->second));
    conns_.erase(it);
}

// Does not look for duplicates: callers check dirty_ first, and closed() removes a single entry.
// One flush is scheduled however many connections are marked in the turn.
void Server::mark_dirty(Connection *conn)
{
    conn->dirty_ = true;
    dirty_.push_back(conn);
    if (!flush_scheduled_) {
        flush_scheduled_ = true;
        loop_.at_turn_end([this] { flush_dirty(); });
    }
}

void Server::flush_dirty()
{
    // Cleared and the list swapped out before flushing, so that a connection marked meanwhile goes
    // on a fresh list with a flush of its own. A flush can close only its own connection, so the
    // other pointers in the local list stay valid.
    flush_scheduled_ = false;
    std::vector<Connection *> dirty;
    dirty.swap(dirty_);
    for (Connection *c : dirty) {
        c->dirty_ = false;
        c->flush();
    }
}

void Server::want_pass(Connection *conn)
{
    if (conn->queued_)
        return;
    conn->queued_ = true;
    ready_.push_back(conn);
    if (pass_scheduled_)
        return;
    pass_scheduled_ = true;
    // Set at the end of the turn, the timer is due in the next one, after
    // its descriptors: whoever else is ready is served first.
    loop_.at_turn_end([this] {
        pass_timer_ = loop_.at(loop_.now(), [this] { run_pass(); });
    });
}

void Server::run_pass()
{
    pass_timer_ = 0;
    pass_scheduled_ = false;
    accept_some(); // new peers before more of the old ones' requests
    std::vector<Connection *> ready;
    ready.swap(ready_);
    for (Connection *c : ready) {
        // One closed earlier in the pass is retired, not freed yet.
        c->queued_ = false;
        c->take_up();
    }
}

void Server::charge(Connection *conn, size_t bytes)
{
    const uid_t uid = conn->peer_.uid;
    const size_t was = conn->charged_;
    conn->charged_ = bytes;
    partial_bytes_ = partial_bytes_ - was + bytes;
    size_t &mine = partial_per_uid_[uid];
    mine = mine - was + bytes;
    if (mine == 0)
        partial_per_uid_.erase(uid);
    if (bytes > was)
        enforce_budget(uid);
}

void Server::enforce_budget(uid_t uid)
{
    for (;;) {
        auto mine = partial_per_uid_.find(uid);
        bool over_uid = mine != partial_per_uid_.end() &&
                        mine->second > config_.max_partial_bytes_per_uid;
        bool over_all = partial_bytes_ > config_.max_partial_bytes;
        if (!over_uid && !over_all)
            return;
        // The one whose message began longest ago, of the user over its
        // budget, or of anyone for the total.
        Connection *oldest = nullptr;
        Time oldest_since = Time::max();
        for (auto &kv : conns_) {
            Connection *c = kv.second.get();
            if (c->charged_ == 0 || (over_uid && c->peer_.uid != uid))
                continue;
            Time since = c->state_ == Connection::State::handshake
                             ? c->accepted_
                             : c->partial_since_;
            if (since < oldest_since) {
                oldest = c;
                oldest_since = since;
            }
        }
        if (oldest == nullptr)
            return;
        stats_.clients.refused_limits++;
        oldest->close(over_uid ? "its user's half-sent messages are over "
                                 "max-partial-bytes-per-uid"
                               : "half-sent messages are over "
                                 "max-partial-bytes");
        // Its input goes now, not with the connection at the end of the
        // turn: every other connection of the turn may read its share
        // before then, and the budget is of memory. Charges are only made
        // once input was handled, so nothing reads it any more.
        oldest->in_ = ByteQueue();
    }
}

namespace
{

// Netlink's 4-byte alignment, without its macros' int arithmetic.
constexpr size_t align4(size_t n)
{
    return (n + 3) & ~size_t{3};
}

// One attribute of the unix socket with inode ino, as the kernel's socket
// diagnostics tell it: show is the UDIAG_SHOW_ bit, attr the attribute
// wanted, copied into out when it is len bytes long.
bool diag_attr(int fd, uint32_t seq, uint32_t ino, uint32_t show,
               unsigned short attr, void *out, size_t len)
{
    struct {
        nlmsghdr nlh;
        unix_diag_req req;
    } msg;
    std::memset(&msg, 0, sizeof msg);
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = seq;
    msg.req.sdiag_family = AF_UNIX;
    msg.req.udiag_states = ~0u;
    msg.req.udiag_ino = ino;
    msg.req.udiag_show = show;
    msg.req.udiag_cookie[0] = msg.req.udiag_cookie[1] = ~0u; // any
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof msg))
        return false;
    // The kernel answers within sendto(); an answer to an earlier question
    // that was given up on is skipped by its number.
    for (int tries = 0; tries < 4; tries++) {
        alignas(nlmsghdr) uint8_t buf[1024];
        ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0)
            return false;
        size_t n = static_cast<size_t>(got);
        if (n < sizeof(nlmsghdr))
            return false;
        nlmsghdr h;
        std::memcpy(&h, buf, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > n)
            return false;
        if (h.nlmsg_seq != seq)
            continue;
        if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY)
            return false;
        size_t at = align4(sizeof(nlmsghdr)) + align4(sizeof(unix_diag_msg));
        size_t end = h.nlmsg_len;
        while (at + sizeof(nlattr) <= end) {
            nlattr a;
            std::memcpy(&a, buf + at, sizeof a);
            if (a.nla_len < sizeof a || a.nla_len > end - at)
                return false;
            if ((a.nla_type & NLA_TYPE_MASK) == attr) {
                if (a.nla_len - align4(sizeof a) != len)
                    return false;
                std::memcpy(out, buf + at + align4(sizeof a), len);
                return true;
            }
            at += align4(a.nla_len);
        }
        return false;
    }
    return false;
}

} // namespace

int64_t Server::unread_by_peer(Connection &conn)
{
    if (conn.fd_ < 0 || diag_failed_)
        return -1;
    if (diag_fd_ < 0) {
        diag_fd_ =
            socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (diag_fd_ < 0) {
            diag_failed_ = true;
            return -1;
        }
    }
    if (conn.peer_ino_ == 0) {
        struct stat st;
        uint32_t peer = 0;
        if (fstat(conn.fd_, &st) != 0 ||
            !diag_attr(diag_fd_, ++diag_seq_, static_cast<uint32_t>(st.st_ino),
                       UDIAG_SHOW_PEER, UNIX_DIAG_PEER, &peer, sizeof peer) ||
            peer == 0)
            return -1;
        conn.peer_ino_ = peer;
    }
    unix_diag_rqlen q;
    if (!diag_attr(diag_fd_, ++diag_seq_, conn.peer_ino_, UDIAG_SHOW_RQLEN,
                   UNIX_DIAG_RQLEN, &q, sizeof q))
        return -1;
    return q.udiag_rqueue;
}

// One buffer shared by all connections: its contents last only until the next read, and growing it
// discards them.
uint8_t *Server::scratch(size_t n)
{
    if (scratch_size_ < n) {
        // Allocated as 32-bit words, rounded up, so that the start is aligned for them: 65536
        // bytes take 16384 words, and 5 bytes take 2.
        scratch_.reset(new uint32_t[(n + 3) / 4]);
        scratch_size_ = n;
    }
    return reinterpret_cast<uint8_t *>(scratch_.get());
}

} // namespace vantord
