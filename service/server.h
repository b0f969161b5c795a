// The client side of vantord: the unix socket at the endpoint, and one
// Connection per client speaking nng's IPC transport as a REP0 peer.
#ifndef VANTORD_SERVER_H
#define VANTORD_SERVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "access.h"
#include "config.h"
#include "framing.h"
#include "loop.h"
#include "stats.h"

namespace vantord
{

class Connection;

// Where requests go. Called on the loop; body is what follows the
// backtrace, type trailer included, and lives only during the call.
class RequestHandler
{
  public:
    virtual void on_request(Connection &conn, const uint8_t *backtrace,
                            size_t backtrace_size, const uint8_t *body,
                            size_t size) = 0;
    // A request of size bytes (backtrace included) over the limit: it was
    // read past, not kept, and gets an answer all the same.
    virtual void on_oversized(Connection &conn, const uint8_t *backtrace,
                              size_t backtrace_size, uint64_t size) = 0;

  protected:
    ~RequestHandler() = default;
};

// Bounds of what one connection may cost; tests make them small.
struct ConnectionLimits {
    size_t max_message = 0; // largest frame accepted, header included
    milliseconds handshake_timeout{5000};
    milliseconds message_timeout{10000}; // from a message's first byte
    // Replies the socket would not take yet, held here: past this, no
    // more requests are read from the connection until they are down to
    // half. At 0, a client that is behind with reading its replies gets
    // no new requests read until it has caught up: nng's REQ socket,
    // with many requests in flight, slows down under a backlog of replies
    // (its threads contend for it), so keeping the backlog on its sending
    // side, where it waits cheaply, keeps it fast.
    size_t max_unsent = 0;
    // Replies waiting to be written at which no more requests are handled,
    // not even those already read: what is left waits in the connection,
    // and what is not read yet in the kernel's socket buffer.
    size_t work_unsent = 64 * 1024;
    // Requests of one connection handled in one turn of the loop, at most;
    // the rest are taken up in the next turns, with every other
    // connection's.
    unsigned requests_per_turn = 16;
    // A peer that takes no byte of its replies for this long is closed.
    milliseconds stall_timeout{10000};
    // The kernel's send buffer of each accepted connection (SO_SNDBUF;
    // 0 leaves the system's default). Small, so that a client's unread
    // replies show as unsent ones soon, rather than after hundreds.
    int socket_buffer = 16 * 1024;
};

class Server;

class Connection final : public IoHandler
{
  public:
    Connection(Server &server, uint64_t id, int fd, const Peer &peer,
               bool allowed);
    ~Connection();

    uint64_t id() const
    {
        return id_;
    }
    const Peer &peer() const
    {
        return peer_;
    }
    bool allowed() const
    {
        return allowed_;
    }

    // Queues a reply to the request with this backtrace; it is written at
    // the end of the turn, with every other reply of the turn.
    void reply(const uint8_t *backtrace, size_t backtrace_size,
               const void *body, size_t body_size, uint16_t type);

    // Feeds bytes as if read from the socket (the fuzzer's way in).
    void feed(const uint8_t *p, size_t n);

    void on_io(uint32_t events) override;

  private:
    friend class Server;
    enum class State { handshake, open };

    void on_readable();
    size_t process(const uint8_t *p, size_t n);
    // Handles what in_ holds that it may handle now (held input).
    void take_up();
    // After input was handled: the budgets, the interest, the deadline.
    void after_input();
    void on_stall_check();
    void flush();
    // why is logged (rate-limited); nullptr for a peer that hung up or a
    // close of vantord's own.
    void close(const char *why);
    // Closes a connection for what the peer did, and counts it.
    enum class Fault { protocol, timeout };
    void close_for(Fault fault, const char *why);
    void update_interest();
    void arm_deadline();
    void on_deadline();
    Time deadline() const;
    void oversized_started();
    bool oversized_done();

    Server &server_;
    const uint64_t id_;
    int fd_;
    const Peer peer_;
    const bool allowed_;
    State state_ = State::handshake;
    bool closed_ = false;
    bool dirty_ = false;   // in the server's list to flush
    bool replied_ = false; // a reply beyond the handshake was queued
    bool reading_ = true;  // replies are written as they come
    // in_ holds whole requests not handled yet: nothing more is read until
    // the server's next pass has taken them up.
    bool held_ = false;
    bool queued_ = false;   // in the server's list for its next pass
    unsigned budget_ = 0;   // requests it may still handle in this round
    size_t charged_ = 0;    // bytes of a half-sent message, in the budgets
    uint32_t interest_ = 0; // what epoll has now
    bool watched_ = false;  // fd_ is registered with the loop
    ByteQueue in_;
    ByteQueue out_;
    Time accepted_;
    Time partial_since_{}; // a message has started and not ended
    bool partial_ = false;
    Time last_progress_{}; // of the peer's reading, while reading is paused
    Time last_check_{};    // of the peer's reading, while paused
    int64_t unread_ = -1;  // what the peer had not read then (-1: unknown)
    uint32_t peer_ino_ = 0;
    Loop::TimerId timer_ = 0;
    Time timer_at_{};
    // A message over the limit being read past.
    uint64_t discard_size_ = 0;
    uint64_t discard_left_ = 0;
    uint8_t discard_head_[4 * vantor::wire::kMaxBacktraceWords];
    size_t discard_have_ = 0;
};

class Server final : public IoHandler
{
  public:
    Server(Loop &loop, const Config &config, RequestHandler &handler,
           Stats &stats);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Makes the socket file (checking its directory), listens; logs and
    // returns false when it cannot.
    bool start();
    // Stops accepting; connections stay until close_all().
    void stop_listening();
    void close_all();

    Connection *find(uint64_t id);
    // Bytes of replies not yet written, over every connection.
    size_t unsent() const;
    size_t connections() const
    {
        return conns_.size();
    }

    // A connection on an already connected descriptor (fd -1: none, the
    // output is discarded): for tests and the fuzzer.
    Connection *adopt(int fd, const Peer &peer)
    {
        return adopt(fd, peer, access_.allowed(peer, loop_.now()));
    }

    // The allow lists for connections accepted from now on (a reload);
    // those already open keep their verdict.
    void set_allow_lists(const std::vector<uid_t> &uids,
                         const std::vector<gid_t> &gids)
    {
        access_.replace(uids, gids);
    }

    void set_limits(const ConnectionLimits &limits)
    {
        limits_ = limits;
    }
    const ConnectionLimits &limits() const
    {
        return limits_;
    }

    void on_io(uint32_t events) override;

  private:
    friend class Connection;
    void accept_some();
    // allowed: the verdict of the allow lists, asked once.
    Connection *adopt(int fd, const Peer &peer, bool allowed);
    // Logs, rate-limited, what was done to a peer's connection.
    void refuse(const Peer &peer, const char *what, const char *why);
    // A connection closed as soon as accepted, for one of the limits.
    void turn_away(const Peer &peer, const char *why);
    void closed(Connection *conn);
    void mark_dirty(Connection *conn);
    void flush_dirty();
    // The connection has held input it may take up: in the next pass.
    void want_pass(Connection *conn);
    void run_pass();
    // Counts conn's half-sent bytes against the budgets, closing the
    // connections that waited longest while one is over.
    void charge(Connection *conn, size_t bytes);
    void enforce_budget(uid_t uid);
    // Bytes written to conn that its peer has not read yet; -1 when the
    // kernel will not tell.
    int64_t unread_by_peer(Connection &conn);
    uint8_t *scratch(size_t n);

    Loop &loop_;
    const Config &config_;
    RequestHandler &handler_;
    Stats &stats_;
    Access access_;
    ConnectionLimits limits_;
    std::string path_;
    int listen_fd_ = -1;
    int spare_fd_ = -1; // given up when out of descriptors, to shed one
    size_t max_connections_ = 0;
    uint64_t next_id_ = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> conns_;
    std::unordered_map<uid_t, size_t> per_uid_;
    std::vector<Connection *> dirty_;
    bool flush_scheduled_ = false;
    std::vector<Connection *> ready_; // with held input to take up
    bool pass_scheduled_ = false;
    Loop::TimerId pass_timer_ = 0;
    // Bytes of half-sent messages held, in all and by user.
    size_t partial_bytes_ = 0;
    std::unordered_map<uid_t, size_t> partial_per_uid_;
    int diag_fd_ = -1; // the kernel's socket diagnostics, once asked
    bool diag_failed_ = false;
    uint32_t diag_seq_ = 0;
    // Refusals are logged once a minute per uid and reason, with a count.
    struct Refusals {
        Time logged{};
        unsigned long since = 0;
    };
    std::unordered_map<uint64_t, Refusals> refusals_;
    std::unique_ptr<uint32_t[]> scratch_;
    size_t scratch_size_ = 0;
};

} // namespace vantord

#endif
