/*
 * Speaks the publish protocol over a plain nng REQ0 socket, without a Vantor handle.
 * publish_request() builds the bytes, which can be reused: raw_publish() copies them into a new
 * message for each call, sends it and has is_ack() judge the reply.
 */
#include "raw_client.h"

#include <cstdlib>
#include <cstring>

#include <nng/protocol/reqrep0/req.h>

#include "vantor.h"
#include "wire_nng.h"

namespace vantor::bench
{

std::vector<uint8_t> publish_request(const char *topic, const void *payload,
                                     size_t payload_len, int qos, bool retain)
{
    void *body = nullptr;
    size_t size = 0;
    serialize_pubmsg(topic, payload, payload_len, qos, retain, &body, &size);
    if (body == nullptr)
        std::abort();
    auto *bytes = static_cast<uint8_t *>(body);
    std::vector<uint8_t> out(bytes, bytes + size);
    free(body);
    // The type goes after the body, at offset size, so that it can be chopped off the end.
    out.resize(size + wire::kTypeSize);
    wire::put_type(out.data() + size, wire::kTypePublish);
    return out;
}

nng_msg *message_of(const std::vector<uint8_t> &bytes)
{
    nng_msg *msg = nullptr;
    if (nng_msg_alloc(&msg, bytes.size()) != 0)
        return nullptr;
    std::memcpy(nng_msg_body(msg), bytes.data(), bytes.size());
    return msg;
}

// Frees the reply whatever its type, so the caller must not touch it afterwards.
bool is_ack(nng_msg *reply)
{
    uint16_t type = 0;
    bool ack = wire::chop_type(reply, &type) == 0 && type == wire::kTypePuback;
    nng_msg_free(reply);
    return ack;
}

int raw_dial(nng_socket *sock, const char *url, int resend_ms, int timeout_ms)
{
    int rv = nng_req0_open(sock);
    if (rv != 0)
        return rv;
    // With flags 0 nng_dial() connects before it returns, so an absent listener is reported here.
    if ((rv = nng_socket_set_ms(*sock, NNG_OPT_SENDTIMEO, timeout_ms)) != 0 ||
        (rv = nng_socket_set_ms(*sock, NNG_OPT_RECVTIMEO, timeout_ms)) != 0 ||
        (rv = nng_socket_set_ms(*sock, NNG_OPT_REQ_RESENDTIME, resend_ms)) !=
            0 ||
        (rv = nng_dial(*sock, url, nullptr, 0)) != 0) {
        nng_close(*sock);
        return rv;
    }
    return 0;
}

bool raw_publish(nng_socket sock, const std::vector<uint8_t> &request)
{
    nng_msg *msg = message_of(request);
    if (msg == nullptr)
        return false;
    // A successful send hands the message over to nng; after a failed one it is still ours to
    // free.
    if (nng_sendmsg(sock, msg, 0) != 0) {
        nng_msg_free(msg);
        return false;
    }
    nng_msg *reply = nullptr;
    if (nng_recvmsg(sock, &reply, 0) != 0)
        return false;
    return is_ack(reply);
}

} // namespace vantor::bench
