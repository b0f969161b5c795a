// instant_server URL: vantord's own client transport (its loop, framing and
// connections, one thread) with nothing behind it: every publish request
// is acknowledged in the turn it arrived, and a status request answered
// "connected". It shows how fast a client can go against a server of
// this design that costs nothing per publication: the most vantord could
// give that client, whatever it did about the broker. It prints "ready"
// once it listens, and runs until its stdin closes.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/epoll.h>
#include <unistd.h>

#include "loop.h"
#include "server.h"
#include "stats.h"
#include "vantor.h"
#include "wire.h"

namespace
{

using vantord::Connection;

std::vector<uint8_t> bytes_of(void *buf, size_t size)
{
    if (buf == nullptr)
        std::abort();
    auto *p = static_cast<uint8_t *>(buf);
    std::vector<uint8_t> out(p, p + size);
    free(buf);
    return out;
}

class Answerer final : public vantord::RequestHandler
{
  public:
    Answerer()
    {
        void *buf = nullptr;
        size_t size = 0;
        serialize_pubackmsg(true, &buf, &size);
        ack_ = bytes_of(buf, size);
        serialize_statusmsg(true, true, &buf, &size);
        status_ = bytes_of(buf, size);
    }

    void on_request(Connection &conn, const uint8_t *backtrace,
                    size_t backtrace_size, const uint8_t *body,
                    size_t size) override
    {
        namespace wire = vantor::wire;
        if (size >= wire::kTypeSize &&
            wire::type_at(body, size) == wire::kTypeStatus)
            conn.reply(backtrace, backtrace_size, status_.data(),
                       status_.size(), wire::kTypeStatus);
        else
            conn.reply(backtrace, backtrace_size, ack_.data(), ack_.size(),
                       wire::kTypePuback);
    }

    void on_oversized(Connection &conn, const uint8_t *backtrace,
                      size_t backtrace_size, uint64_t) override
    {
        conn.reply(backtrace, backtrace_size, ack_.data(), ack_.size(),
                   vantor::wire::kTypePuback);
    }

  private:
    std::vector<uint8_t> ack_, status_;
};

// Ends the loop when stdin closes.
class StdinWatch final : public vantord::IoHandler
{
  public:
    explicit StdinWatch(vantord::Loop &loop) : loop_(loop) {}
    void on_io(uint32_t) override
    {
        char buf[64];
        if (read(0, buf, sizeof buf) <= 0)
            loop_.stop();
    }

  private:
    vantord::Loop &loop_;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    vantord::Loop loop;
    vantord::Config config;
    config.listen = argv[1];
    vantord::Stats stats;
    Answerer answerer;
    vantord::Server server(loop, config, answerer, stats);
    StdinWatch watch(loop);
    if (!loop.ok() || !server.start() || !loop.watch(0, EPOLLIN, &watch))
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    loop.run();
    loop.unwatch(0);
    server.close_all();
    return 0;
}
