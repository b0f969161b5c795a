#include "stand_in_broker.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vt
{

namespace
{

enum : uint8_t {
    kConnect = 1,
    kConnack = 2,
    kPublish = 3,
    kPuback = 4,
    kPubrec = 5,
    kPubrel = 6,
    kPubcomp = 7,
    kPingreq = 12,
    kPingresp = 13,
    kDisconnect = 14,
};

// Everything pending longer than this on a write is taken for a peer that
// stopped reading; the connection is then dropped.
constexpr int kWriteBoundMs = 5000;

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf = {fd, POLLOUT, 0};
            if (poll(&pf, 1, kWriteBoundMs) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

struct Held {
    int conn; // the connection's number
    uint16_t id;
    int qos;
    std::string topic;
};

struct Conn {
    int fd = -1;
    int number = 0;
    std::vector<uint8_t> in;
    // qos 2 publications between PUBREC and PUBREL, by packet id.
    std::map<uint16_t, std::string> released;
    bool reset = false; // closed with an RST
};

void close_conn(const Conn &c)
{
    if (c.reset) {
        linger l = {1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(c.fd);
}

} // namespace

struct StandInBroker::State {
    Options options;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    int port = 0;
    std::thread thread;

    mutable std::mutex mu;     // everything below, and every write
    std::map<int, Conn> conns; // by number
    int accepted = 0;
    std::vector<std::string> topics;
    std::vector<std::string> acked;
    std::vector<Held> held;
    int reused = 0;

    void run();
    void accept_one();
    // false: the connection is to be closed.
    bool on_readable(Conn &c);
    bool on_packet(Conn &c, uint8_t type, uint8_t flags, const uint8_t *p,
                   size_t n);
    bool on_publish(Conn &c, uint8_t flags, const uint8_t *p, size_t n);
    bool answer(Conn &c, uint8_t type, uint16_t id)
    {
        const uint8_t pkt[4] = {static_cast<uint8_t>(type << 4), 2,
                                static_cast<uint8_t>(id >> 8),
                                static_cast<uint8_t>(id & 0xff)};
        return write_all(c.fd, pkt, sizeof pkt);
    }
};

StandInBroker::StandInBroker(Options options) : state_(new State)
{
    State &s = *state_;
    s.options = std::move(options);
    s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(options.address);
    socklen_t len = sizeof sa;
    int one = 1;
    setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s.listen_fd < 0 ||
        bind(s.listen_fd, reinterpret_cast<sockaddr *>(&sa), len) != 0 ||
        listen(s.listen_fd, 64) != 0 ||
        getsockname(s.listen_fd, reinterpret_cast<sockaddr *>(&sa), &len) !=
            0 ||
        pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (s.listen_fd >= 0)
            close(s.listen_fd);
        throw std::runtime_error("the stand-in broker cannot listen");
    }
    s.port = ntohs(sa.sin_port);
    s.thread = std::thread([&s] { s.run(); });
}

StandInBroker::~StandInBroker()
{
    State &s = *state_;
    char b = 1;
    (void)!write(s.wake[1], &b, 1);
    s.thread.join();
    for (auto &kv : s.conns)
        close(kv.second.fd);
    close(s.listen_fd);
    close(s.wake[0]);
    close(s.wake[1]);
}

int StandInBroker::port() const
{
    return state_->port;
}

std::vector<std::string> StandInBroker::topics() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->topics;
}

int StandInBroker::connections() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->accepted;
}

std::vector<std::string> StandInBroker::acknowledged() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->acked;
}

int StandInBroker::acknowledged_count() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return static_cast<int>(state_->acked.size());
}

int StandInBroker::held() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return static_cast<int>(state_->held.size());
}

int StandInBroker::reused_ids() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->reused;
}

void StandInBroker::hang_up_on(const std::string &topic)
{
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->options.hang_up_on_topic = topic;
}

int StandInBroker::release_held()
{
    State &s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    int n = 0;
    for (const Held &h : s.held) {
        auto it = s.conns.find(h.conn);
        if (it == s.conns.end())
            continue;
        Conn &c = it->second;
        if (h.qos == 1) {
            if (s.answer(c, kPuback, h.id))
                s.acked.push_back(h.topic);
        } else {
            c.released[h.id] = h.topic;
            s.answer(c, kPubrec, h.id);
        }
        n++;
    }
    s.held.clear();
    return n;
}

void StandInBroker::State::run()
{
    for (;;) {
        std::vector<pollfd> fds = {{wake[0], POLLIN, 0},
                                   {listen_fd, POLLIN, 0}};
        std::vector<int> numbers;
        {
            std::lock_guard<std::mutex> lock(mu);
            for (auto &kv : conns) {
                fds.push_back({kv.second.fd, POLLIN, 0});
                numbers.push_back(kv.first);
            }
        }
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0)
            return;
        if (fds[1].revents & POLLIN)
            accept_one();
        for (size_t i = 2; i < fds.size(); i++) {
            if (fds[i].revents == 0)
                continue;
            std::lock_guard<std::mutex> lock(mu);
            auto it = conns.find(numbers[i - 2]);
            if (it == conns.end())
                continue;
            if (!on_readable(it->second)) {
                close_conn(it->second);
                conns.erase(it);
            }
        }
    }
}

void StandInBroker::State::accept_one()
{
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu);
    Conn c;
    c.fd = fd;
    c.number = ++accepted;
    conns.emplace(c.number, std::move(c));
}

bool StandInBroker::State::on_readable(Conn &c)
{
    uint8_t buf[65536];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    c.in.insert(c.in.end(), buf, buf + n);

    // Takes every complete packet off the front.
    size_t at = 0;
    for (;;) {
        size_t avail = c.in.size() - at;
        if (avail < 2)
            break;
        const uint8_t *p = c.in.data() + at;
        size_t len = 0;
        size_t i = 1;
        int shift = 0;
        bool complete = false;
        while (i < avail && i <= 4) {
            len |= static_cast<size_t>(p[i] & 0x7f) << shift;
            shift += 7;
            if ((p[i++] & 0x80) == 0) {
                complete = true;
                break;
            }
        }
        if (!complete) {
            if (i > 4)
                return false; // not MQTT
            break;
        }
        if (avail < i + len)
            break;
        if (!on_packet(c, p[0] >> 4, p[0] & 0x0f, p + i, len))
            return false;
        at += i + len;
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(at));
    return true;
}

bool StandInBroker::State::on_packet(Conn &c, uint8_t type, uint8_t flags,
                                     const uint8_t *p, size_t n)
{
    switch (type) {
    case kConnect: {
        if (!options.connack)
            return true;
        const uint8_t ack[4] = {kConnack << 4, 2, 0, 0};
        return write_all(c.fd, ack, sizeof ack);
    }
    case kPingreq: {
        const uint8_t pong[2] = {kPingresp << 4, 0};
        return write_all(c.fd, pong, sizeof pong);
    }
    case kPublish:
        return on_publish(c, flags, p, n);
    case kPubrel: {
        if (n < 2)
            return false;
        uint16_t id = static_cast<uint16_t>((p[0] << 8) | p[1]);
        auto it = c.released.find(id);
        if (it != c.released.end()) {
            acked.push_back(it->second);
            c.released.erase(it);
        }
        return answer(c, kPubcomp, id);
    }
    case kDisconnect:
        return false;
    default:
        return true; // PUBACK and the like from a client: nothing to do
    }
}

bool StandInBroker::State::on_publish(Conn &c, uint8_t flags, const uint8_t *p,
                                      size_t n)
{
    int qos = (flags >> 1) & 3;
    if (n < 2)
        return false;
    size_t tlen = static_cast<size_t>((p[0] << 8) | p[1]);
    if (n < 2 + tlen + (qos > 0 ? 2 : 0))
        return false;
    std::string topic(reinterpret_cast<const char *>(p + 2), tlen);
    topics.push_back(topic);
    if (!options.hang_up_on_topic.empty() && topic == options.hang_up_on_topic)
        return false;
    if (options.hang_up_after > 0 &&
        topics.size() == static_cast<size_t>(options.hang_up_after))
        return false;
    if (!options.reset_on_topic.empty() && topic == options.reset_on_topic) {
        c.reset = true;
        return false;
    }
    if (qos == 0)
        return true;
    uint16_t id = static_cast<uint16_t>((p[2 + tlen] << 8) | p[3 + tlen]);

    // A resend of the held publication itself (DUP set) is no reuse.
    bool dup = (flags & 0x08) != 0;
    for (const Held &h : held) {
        if (h.conn == c.number && h.id == id) {
            if (!(dup && h.topic == topic))
                reused++;
            return true;
        }
    }
    if (!options.ignore_topic.empty() && topic == options.ignore_topic) {
        held.push_back({c.number, id, qos, topic});
        return true;
    }
    if (qos == 1 || options.puback_qos2) {
        acked.push_back(topic);
        return answer(c, kPuback, id);
    }
    c.released[id] = topic;
    return answer(c, kPubrec, id);
}

} // namespace vt
