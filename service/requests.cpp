#include "requests.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <nng/protocol/reqrep0/rep.h>

#include "listener.h"
#include "run_bounded.h"
#include "log.h"

namespace vantord
{

namespace
{

// Receives waiting on the socket at once: each runs its request on one of
// nng's threads, so this many requests can be decoded and handed to the
// MQTT client side by side.
constexpr int kReceivers = 16;

// nng's largest socket queues: replies and requests wait here instead of
// being refused while a client or vantord is momentarily busy.
constexpr int kQueueDepth = 8192;

// Room beside the payload in one request: the longest topic, the table's
// offsets and padding, the type trailer and the request id.
constexpr size_t kEnvelopeRoom = kMaxTopic + 1024;

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Maps what libmosquitto said about a publication it did not take.
void publish_error(int rc, int16_t *code, const char **text)
{
    switch (rc) {
    case MOSQ_ERR_NO_CONN:
        *code = kErrNotConnected;
        *text = "not connected to the MQTT broker";
        return;
    case MOSQ_ERR_NOMEM:
        *code = kErrUnconfirmed;
        *text = "vantord is overloaded: out of memory";
        return;
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET:
        *code = kErrInvalid;
        *text = "payload too large for the MQTT broker";
        return;
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
        *code = kErrInvalid;
        *text = "the MQTT broker does not support this qos";
        return;
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_MALFORMED_UTF8:
        *code = kErrInvalid;
        *text = "the MQTT client refused the topic";
        return;
    default:
        *code = kErrNotConnected;
        *text = "the MQTT client could not take the publication";
        return;
    }
}

} // namespace

Requests::Requests(const Config &config, Broker &broker, Inflight &inflight,
                   Dedup &dedup, Replier &replier)
    : config_(config), broker_(broker), inflight_(inflight), dedup_(dedup),
      replier_(replier), access_(config)
{
}

Requests::~Requests()
{
    close();
}

bool Requests::start()
{
    int rv = nng_rep0_open_raw(&sock_);
    if (rv != 0) {
        log(Level::error, "cannot open the service socket: %s",
            nng_strerror(rv));
        return false;
    }
    open_ = true;
    // A request over the limit never reaches us: nng drops its connection
    // as soon as the length is read, before taking the memory for it.
    size_t max_request = config_.max_payload + kEnvelopeRoom;
    if ((rv = nng_socket_set_size(sock_, NNG_OPT_RECVMAXSZ, max_request)) !=
            0 ||
        (rv = nng_socket_set_int(sock_, NNG_OPT_SENDBUF, kQueueDepth)) != 0 ||
        (rv = nng_socket_set_int(sock_, NNG_OPT_RECVBUF, kQueueDepth)) != 0 ||
        (rv = access_.install(sock_)) != 0) {
        log(Level::error, "cannot set up the service socket: %s",
            nng_strerror(rv));
        return false;
    }
    replier_.bind(sock_);
    if (!listener_start(sock_, config_, &listener_))
        return false;

    receivers_.resize(kReceivers);
    for (Receiver &r : receivers_) {
        r.self = this;
        r.aio = nullptr;
        if ((rv = nng_aio_alloc(&r.aio, on_recv, &r)) != 0) {
            log(Level::error, "cannot start receiving: %s", nng_strerror(rv));
            return false;
        }
    }
    for (Receiver &r : receivers_)
        nng_recv_aio(sock_, r.aio);
    return true;
}

void Requests::stop_taking()
{
    if (!open_)
        return;
    // The listener stays open: closing it would close the connections it
    // accepted, and with them the way to answer what is still in flight.
    gate_.fetch_or(kClosed, std::memory_order_acq_rel);
    // Publications that got through the gate before it closed are a
    // function call away from Inflight; this wait is short and bounded.
    for (int i = 0; i < 1000; i++) {
        if ((gate_.load(std::memory_order_acquire) & ~kClosed) == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    log(Level::warning, "publications still being handled at shutdown");
}

void Requests::close()
{
    if (!open_)
        return;
    open_ = false;
    // Closing the socket fails every receive with NNG_ECLOSED; stopping
    // each aio then waits for its callback to have returned.
    nng_close(sock_);
    for (Receiver &r : receivers_) {
        if (r.aio != nullptr) {
            nng_aio_stop(r.aio);
            nng_aio_free(r.aio);
            r.aio = nullptr;
        }
    }
}

bool Requests::close_within(std::chrono::milliseconds bound)
{
    if (!open_)
        return true;
    // A close that does not return in time keeps using this object: the
    // caller then ends the process without destroying anything.
    return vantor::run_bounded([this] { close(); }, bound);
}

void Requests::on_recv(void *arg)
{
    auto *r = static_cast<Receiver *>(arg);
    int rv = nng_aio_result(r->aio);
    if (rv == NNG_ECLOSED)
        return;
    if (rv == 0) {
        nng_msg *msg = nng_aio_get_msg(r->aio);
        nng_aio_set_msg(r->aio, nullptr);
        r->self->handle(msg);
    }
    nng_recv_aio(r->self->sock_, r->aio);
}

void Requests::refuse(const Route &route, int16_t code, const char *text)
{
    replier_.send(reply_error(route, code, text));
}

// Owns msg and frees it: nothing of it is kept once this returns, as the
// MQTT client copies what it sends.
void Requests::handle(nng_msg *msg)
{
    std::unique_ptr<nng_msg, decltype(&nng_msg_free)> owner(msg, nng_msg_free);
    // Only a directly connected REQ socket leaves exactly this header; a
    // request without a route could not be answered anyway.
    if (nng_msg_header_len(msg) != kRouteSize)
        return;
    Route route;
    std::memcpy(route.bytes, nng_msg_header(msg), kRouteSize);

    size_t len = nng_msg_len(msg);
    const auto *bytes = static_cast<const uint8_t *>(nng_msg_body(msg));
    if (len < 2) {
        refuse(route, kErrInvalid,
               "malformed request: shorter than its 2-byte type");
        return;
    }
    size_t body_len = len - 2;
    uint16_t type = be16(bytes + body_len);

    switch (type) {
    case kTypeStatus: {
        if (body_len != 0) {
            refuse(route, kErrInvalid,
                   "malformed status request: it must have no body");
            return;
        }
        bool connected = broker_.connected();
        bool accepting =
            connected && (gate_.load(std::memory_order_acquire) & kClosed) == 0;
        replier_.send(reply_status(route, connected, accepting));
        return;
    }
    case kTypePublish:
        handle_publish(route, bytes, body_len);
        return;
    default: {
        char text[64];
        std::snprintf(text, sizeof text, "unknown request type %u",
                      static_cast<unsigned>(type));
        refuse(route, kErrInvalid, text);
        return;
    }
    }
}

void Requests::handle_publish(const Route &route, const void *body, size_t len)
{
    // nng hands bodies out 4-byte aligned, which is all these tables need;
    // should that ever change, read a copy rather than misaligned fields.
    std::unique_ptr<uint32_t[]> aligned;
    if (reinterpret_cast<uintptr_t>(body) % alignof(uint32_t) != 0) {
        aligned.reset(new uint32_t[len / 4 + 1]);
        std::memcpy(aligned.get(), body, len);
        body = aligned.get();
    }

    Publication pub;
    const char *bad = publication_read(body, len, config_.max_payload, &pub);
    if (bad != nullptr) {
        refuse(route, kErrInvalid, bad);
        return;
    }

    if (gate_.fetch_add(1, std::memory_order_acq_rel) & kClosed) {
        gate_.fetch_sub(1, std::memory_order_acq_rel);
        refuse_stopping(route);
        return;
    }
    publish(route, pub);
    gate_.fetch_sub(1, std::memory_order_acq_rel);
}

void Requests::refuse_stopping(const Route &route)
{
    // A resend of a publication still in flight must wait for its real
    // outcome, which shutdown still delivers; only new ones are refused.
    Answer earlier;
    switch (dedup_.peek(route.key(), &earlier)) {
    case Dedup::Seen::in_flight:
        return;
    case Dedup::Seen::done:
        replier_.send(reply_answer(route, earlier));
        return;
    case Dedup::Seen::fresh:
        refuse(route, kErrNotConnected,
               "vantord is shutting down and takes no more publications");
        return;
    }
}

void Requests::publish(const Route &route, const Publication &pub)
{
    // Resends first: one whose first copy is out must get that copy's
    // outcome even if the broker has gone away since.
    uint64_t key = route.key();
    Answer earlier;
    switch (dedup_.begin(key, &earlier)) {
    case Dedup::Seen::in_flight:
        // The answer to the first copy carries the same id and will
        // satisfy this one too.
        return;
    case Dedup::Seen::done:
        // The reply to the first copy got lost: answer again.
        replier_.send(reply_answer(route, earlier));
        return;
    case Dedup::Seen::fresh:
        break;
    }
    if (!broker_.connected()) {
        dedup_.forget(key);
        refuse(route, kErrNotConnected, "not connected to the MQTT broker");
        return;
    }

    int mid = 0;
    int rc = MOSQ_ERR_SUCCESS;
    if (pub.qos == 0) {
        rc = broker_.publish(pub, &mid);
        if (rc == MOSQ_ERR_SUCCESS) {
            replier_.finish(route, Answer::acknowledged(true));
            return;
        }
    } else {
        if (!inflight_.reserve()) {
            dedup_.forget(key);
            refuse(route, kErrUnconfirmed,
                   "vantord is overloaded: too many publications await the "
                   "broker's confirmation");
            return;
        }
        auto p = std::make_unique<Pending>();
        p->route = route;
        p->qos = pub.qos;
        p->deadline =
            std::chrono::steady_clock::now() + Inflight::kConfirmTimeout;
        uint64_t mark = inflight_.mark();
        rc = broker_.publish(pub, &mid);
        if (rc == MOSQ_ERR_SUCCESS) {
            inflight_.add(std::move(p), static_cast<uint16_t>(mid), mark);
            return;
        }
        inflight_.unreserve();
    }

    // Nothing went out: a resend of this request may try again.
    dedup_.forget(key);
    int16_t code = 0;
    const char *text = nullptr;
    publish_error(rc, &code, &text);
    refuse(route, code, text);
}

} // namespace vantord
