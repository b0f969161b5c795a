#include "publish_request.h"

#include <cstdint>
#include <cstdlib>

#include "envelope.h"
#include "report.h"

namespace vantor::client
{

int prepare_publish(PublishKind kind, const Vantor *self, const char *topic,
                    const void *payload, size_t payload_len, int qos,
                    bool retain, nng_msg **out, char **error) noexcept
{
    if (self == nullptr) {
        VANTOR_WARN("%sself is NULL");
        set_error(error, "Bad parameter");
        return VANTOR_FAILED;
    }
    // Compared unsigned, so every negative qos fails too.
    if (static_cast<uint32_t>(qos) > 2) {
        VANTOR_WARN("%sqos is bad");
        set_error(error, "Bad parameter");
        return VANTOR_FAILED;
    }
    if (topic == nullptr || (payload == nullptr && payload_len != 0)) {
        VANTOR_WARN("%stopic or payload is NULL");
        set_error(error, "Bad parameter");
        return VANTOR_FAILED;
    }

    nng_msg *msg = nullptr;
    int rv = nng_msg_alloc(&msg, 0);
    if (rv != 0) {
        VANTOR_WARN("%snng_msg_alloc failed: %d", rv);
        set_error(error, "Preparation fails");
        return VANTOR_FAILED;
    }

    void *buf = nullptr;
    size_t size = 0;
    serialize_pubmsg(topic, payload, payload_len, qos, retain, &buf, &size);
    if (buf == nullptr) {
        nng_msg_free(msg);
        VANTOR_WARN("%sserialize pub msg failed");
        set_error(error, "Serialization fails");
        return VANTOR_FAILED;
    }

    // The encoded bytes are copied once, into the message, and released at
    // once whether or not the append worked.
    rv = nng_msg_append(msg, buf, size);
    std::free(buf);
    if (rv != 0) {
        nng_msg_free(msg);
        if (kind == PublishKind::sync)
            VANTOR_WARN("%snng_msg_append content failed: %d", rv);
        else
            VANTOR_WARN("%snng_msg_append failed: %d", rv);
        set_error(error, "Preparation fails");
        return VANTOR_FAILED;
    }

    rv = wire::append_type(msg, wire::kTypePublish);
    if (rv != 0) {
        nng_msg_free(msg);
        VANTOR_WARN("%snng_msg_append type failed: %d", rv);
        set_error(error, "Preparation fails");
        return VANTOR_FAILED;
    }
    *out = msg;
    return VANTOR_OK;
}

} // namespace vantor::client
