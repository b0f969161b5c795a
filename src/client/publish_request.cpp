#include "publish_request.h"

#include <cstdint>
#include <cstdlib>

#include <vector>

#include "envelope.h"
#include "message.h"

namespace vantor::client
{

namespace
{

// The request's message: serialize(&buf, &size) encodes the body, which is
// copied once into the message, followed by type 1.
template <typename Serialize>
Outcome build_request(PublishKind kind, Msg *out,
                      Serialize &&serialize) noexcept
{
    Msg msg;
    int rv = nng_msg_alloc(msg.out(), 0);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Preparation fails",
                                "nng_msg_alloc failed: %d", rv);

    void *buf = nullptr;
    size_t size = 0;
    serialize(&buf, &size);
    if (buf == nullptr)
        return Outcome::failure(VANTOR_FAILED, "Serialization fails",
                                "serialize pub msg failed");

    // The encoded bytes are copied once, into the message, and released at
    // once whether or not the append worked.
    rv = nng_msg_append(msg.get(), buf, size);
    std::free(buf);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Preparation fails",
                                kind == PublishKind::sync
                                    ? "nng_msg_append content failed: %d"
                                    : "nng_msg_append failed: %d",
                                rv);

    rv = wire::append_type(msg.get(), wire::kTypePublish);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Preparation fails",
                                "nng_msg_append type failed: %d", rv);
    *out = std::move(msg);
    return Outcome();
}

} // namespace

Outcome prepare_publish(PublishKind kind, const Vantor *self, const char *topic,
                        const void *payload, size_t payload_len, int qos,
                        bool retain, Msg *out) noexcept
{
    if (self == nullptr)
        return Outcome::failure(VANTOR_FAILED, "Bad parameter", "self is NULL");
    // Compared unsigned, so every negative qos fails too.
    if (static_cast<uint32_t>(qos) > 2)
        return Outcome::failure(VANTOR_FAILED, "Bad parameter", "qos is bad");
    if (topic == nullptr || (payload == nullptr && payload_len != 0))
        return Outcome::failure(VANTOR_FAILED, "Bad parameter",
                                "topic or payload is NULL");
    Outcome process = check_process(
        kind == PublishKind::sync ? "Sending fails" : "Preparation fails");
    if (!process.ok())
        return process;

    return build_request(kind, out, [&](void **buf, size_t *size) {
        serialize_pubmsg(topic, payload, payload_len, qos, retain, buf, size);
    });
}

Outcome prepare_send(PublishKind kind, const Vantor *self,
                     const VantorMessage *message, Msg *out) noexcept
{
    if (self == nullptr)
        return Outcome::failure(VANTOR_FAILED, "Bad parameter", "self is NULL");
    if (message == nullptr)
        return Outcome::failure(VANTOR_FAILED, "Bad parameter",
                                "message is NULL");
    Outcome process = check_process(
        kind == PublishKind::sync ? "Sending fails" : "Preparation fails");
    if (!process.ok())
        return process;
    return build_request(kind, out, [&](void **buf, size_t *size) {
        // Without user properties nothing is allocated here.
        std::vector<codec::UserPropertySpan> spans;
        try {
            codec::serialize_publish(fields_of(*message, &spans), buf, size);
        } catch (...) {
            *buf = nullptr;
        }
    });
}

} // namespace vantor::client
