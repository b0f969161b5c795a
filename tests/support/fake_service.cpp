#include "fake_service.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <glib.h>
#include <nng/protocol/reqrep0/rep.h>

#include "vantor.h"
#include "vantor_messages_generated.h"

namespace
{

void check(int rv, const char *what)
{
    if (rv != 0)
        throw std::runtime_error(std::string(what) + ": " + nng_strerror(rv));
}

Bytes take(void *buf, size_t size)
{
    Bytes out(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size);
    free(buf);
    return out;
}

} // namespace

Bytes frame(const Bytes &body, uint16_t type)
{
    Bytes out = body;
    out.push_back(uint8_t(type >> 8));
    out.push_back(uint8_t(type));
    return out;
}

Bytes puback(bool ack, bool stored)
{
    void *buf = nullptr;
    size_t size = 0;
    serialize_pubackmsg_ex(ack, stored, &buf, &size);
    return frame(take(buf, size), 2);
}

Bytes status_reply(bool flag1, bool flag2)
{
    void *buf = nullptr;
    size_t size = 0;
    serialize_statusmsg(flag1, flag2, &buf, &size);
    return frame(take(buf, size), 3);
}

Bytes error_reply(int16_t code, const char *text)
{
    void *buf = nullptr;
    size_t size = 0;
    serialize_errmsg(code, text, &buf, &size);
    return frame(take(buf, size), 0);
}

Bytes puback_dropped(bool ack, bool stored)
{
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(vantor::wire::CreatePubAckMsg(fbb, ack, stored, true));
    return frame(
        Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()),
        2);
}

Bytes error_reply_not_published(int16_t code, const char *text)
{
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(
        vantor::wire::CreateErrMsg(fbb, code, fbb.CreateString(text), true));
    return frame(
        Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()),
        0);
}

Request::Request(nng_msg *msg) : msg_(msg)
{
    auto *body = static_cast<uint8_t *>(nng_msg_body(msg));
    bytes_.assign(body, body + nng_msg_len(msg));
}

Request::~Request()
{
    if (msg_ != nullptr)
        nng_msg_free(msg_);
}

Request::Request(Request &&other) noexcept
    : msg_(other.msg_), bytes_(std::move(other.bytes_))
{
    other.msg_ = nullptr;
}

FakeService::FakeService(const char *url)
{
    // Like the service, make the endpoint's directory first.
    std::string path(url);
    if (path.rfind("ipc://", 0) == 0) {
        char *dir = g_path_get_dirname(path.c_str() + 6);
        g_mkdir_with_parents(dir, 0755);
        g_free(dir);
    }
    check(nng_rep0_open_raw(&sock_), "nng_rep0_open_raw");
    auto count = [](nng_pipe, nng_pipe_ev ev, void *arg) {
        auto *n = static_cast<std::atomic<int> *>(arg);
        *n += ev == NNG_PIPE_EV_ADD_POST ? 1 : -1;
    };
    check(nng_pipe_notify(sock_, NNG_PIPE_EV_ADD_POST, count, &connections_),
          "nng_pipe_notify");
    check(nng_pipe_notify(sock_, NNG_PIPE_EV_REM_POST, count, &connections_),
          "nng_pipe_notify");
    check(nng_listen(sock_, url, nullptr, 0), "nng_listen");
}

FakeService::~FakeService()
{
    stop_ = true;
    if (server_.joinable())
        server_.join();
    nng_close(sock_);
}

std::optional<Request> FakeService::receive(int timeout_ms)
{
    check(nng_socket_set_ms(sock_, NNG_OPT_RECVTIMEO, timeout_ms),
          "recv-timeout");
    nng_msg *msg = nullptr;
    if (nng_recvmsg(sock_, &msg, 0) != 0)
        return std::nullopt;
    return Request(msg);
}

void FakeService::reply(const Request &req, const Bytes &bytes)
{
    // The request's header carries the route back; keep it, swap the body.
    nng_msg *msg = nullptr;
    check(nng_msg_dup(&msg, req.msg_), "nng_msg_dup");
    nng_msg_clear(msg);
    check(nng_msg_append(msg, bytes.data(), bytes.size()), "nng_msg_append");
    check(nng_sendmsg(sock_, msg, 0), "nng_sendmsg");
}

void FakeService::serve(Responder respond)
{
    check(nng_socket_set_ms(sock_, NNG_OPT_RECVTIMEO, 50), "recv-timeout");
    server_ = std::thread([this, respond = std::move(respond)] {
        while (!stop_) {
            nng_msg *msg = nullptr;
            if (nng_recvmsg(sock_, &msg, 0) != 0)
                continue;
            Request req(msg);
            {
                std::lock_guard<std::mutex> lock(mu_);
                served_.push_back(req.bytes());
            }
            if (auto answer = respond(req.bytes()))
                reply(req, *answer);
        }
    });
}

std::vector<Bytes> FakeService::served() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return served_;
}
