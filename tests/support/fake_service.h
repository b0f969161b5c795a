// A scriptable stand-in for the vantor service: a REP0 socket listening on
// the service endpoint, for the client behaviours a real service would not
// produce (bad replies, late replies, no reply). Each request comes with a
// context of its own, so a test can hold several and answer them in any
// order. Like the service's, a reply waits for the connection to take it:
// none is dropped because the client reads slowly (a raw REP0 socket drops
// what its short per-connection queue cannot hold).
#ifndef VANTOR_TESTS_FAKE_SERVICE_H
#define VANTOR_TESTS_FAKE_SERVICE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nng/nng.h>

using Bytes = std::vector<uint8_t>;

// Written out here rather than taken from src/common/wire.h, like the
// trailer bytes frame() writes: the tests check the library's endpoint and
// envelope against an independent copy.
constexpr const char *kServiceUrl = "ipc:///run/vantord/.reqsock";

// A body followed by its big-endian type trailer.
Bytes frame(const Bytes &body, uint16_t type);
// With stored, the acknowledgement of a publication the service only
// stored; without, the same bytes as serialize_pubackmsg's.
Bytes puback(bool ack, bool stored = false);
Bytes status_reply(bool flag1, bool flag2);
Bytes error_reply(int16_t code, const char *text);
// The answers of a service that sets the newer fields: an acknowledgement
// with properties_dropped, an error reply with not_published. Built with
// the schema's own generated builder, not the library's serializers.
Bytes puback_dropped(bool ack, bool stored);
Bytes error_reply_not_published(int16_t code, const char *text);

// One request as received: its bytes and the context that routes its
// reply back to the requester; closed with the request.
class Request
{
  public:
    Request(nng_ctx ctx, nng_msg *msg);
    ~Request();
    Request(Request &&other) noexcept;
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    const Bytes &bytes() const
    {
        return bytes_;
    }

  private:
    friend class FakeService;
    nng_ctx ctx_;
    Bytes bytes_;
};

class FakeService
{
  public:
    // What serve() answers a request with; nullopt for no answer.
    using Responder = std::function<std::optional<Bytes>(const Bytes &)>;

    explicit FakeService(const char *url = kServiceUrl);
    ~FakeService();
    FakeService(const FakeService &) = delete;
    FakeService &operator=(const FakeService &) = delete;

    // Waits up to timeout_ms for the next request.
    std::optional<Request> receive(int timeout_ms = 5000);
    // Answers req, once, with exactly these bytes (trailer included);
    // returns once the connection has taken them (or is gone).
    void reply(const Request &req, const Bytes &bytes);

    // Answers every request from a background thread until destroyed.
    void serve(Responder respond);
    // Every request serve() has seen, in arrival order.
    std::vector<Bytes> served() const;
    // Clients connected right now.
    int connections() const
    {
        return connections_.load();
    }

  private:
    nng_socket sock_;
    std::thread server_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::vector<Bytes> served_;
};

#endif
