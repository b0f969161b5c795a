#include "replies.h"

#include <cstdint>
#include <cstdlib>

#include "envelope.h"
#include "report.h"

namespace vantor::client
{

namespace
{

// Takes the type trailer off; a reply shorter than two bytes has none.
bool chop_type(nng_msg *reply, uint16_t *type) noexcept
{
    *type = 0;
    int rv = nng_msg_chop_u16(reply, type);
    if (rv != 0) {
        VANTOR_WARN("%snng_msg_chop_u16 failed: %d", rv);
        return false;
    }
    return true;
}

// Which synchronous operation an error reply answers: each words its log
// line its own way.
enum class Caller { publish, status };

// An error reply to a synchronous operation: its code becomes the result
// and the service's text, as it stands, the caller's error text.
int error_result(nng_msg *reply, Caller caller, char **error) noexcept
{
    int code = 0;
    char *text = nullptr;
    int rv = decode_error(reply, &code, &text);
    if (rv != 0) {
        VANTOR_WARN("%sfail to deserialize error-msg %d", rv);
        set_error(error, "Deserialization fails");
        return VANTOR_FAILED;
    }
    if (caller == Caller::publish)
        VANTOR_WARN("%sget error msg from service");
    else
        VANTOR_WARN("%sGot error message from vantor service");
    if (text != nullptr)
        set_error(error, text);
    free(text);
    return convert_error_code(code);
}

// A decoded acknowledgement's result, and its flags: the stored flag counts
// only on an acknowledgement, never on a refusal.
int ack_result(bool ack, bool stored, unsigned *ack_flags) noexcept
{
    *ack_flags = ack && stored ? unsigned{VANTOR_ACK_STORED} : 0u;
    return ack ? VANTOR_OK : VANTOR_REJECTED;
}

} // namespace

int publish_reply(nng_msg *reply, unsigned *ack_flags, char **error) noexcept
{
    *ack_flags = 0;
    uint16_t type;
    if (!chop_type(reply, &type)) {
        set_error(error, "Bad reply");
        return VANTOR_FAILED;
    }

    switch (type) {
    case MSG_TYPE_PUBACK: {
        bool ack = false, stored = false;
        int rv = decode_puback(reply, &ack, &stored);
        if (rv != 0) {
            VANTOR_WARN("%sfail to deserialize publish-ack-msg %d", rv);
            set_error(error, "Deserialization fails");
            return VANTOR_FAILED;
        }
        return ack_result(ack, stored, ack_flags);
    }
    case MSG_TYPE_ERROR:
        return error_result(reply, Caller::publish, error);
    default:
        VANTOR_WARN("%sbad msg type");
        set_error(error, "Bad reply");
        return VANTOR_REJECTED;
    }
}

int status_reply(nng_msg *reply, VantorStatus *status, char **error) noexcept
{
    uint16_t type;
    if (!chop_type(reply, &type)) {
        set_error(error, "Bad reply");
        return VANTOR_FAILED;
    }

    switch (type) {
    case MSG_TYPE_STATUS: {
        bool flag1 = false, flag2 = false;
        int rv = decode_status(reply, &flag1, &flag2);
        if (rv != 0) {
            VANTOR_WARN("%sfail to deserialize status-msg %d", rv);
            set_error(error, "Deserialization fails");
            return VANTOR_FAILED;
        }
        // The record holds the flags in the reverse of their slot order.
        status->flag2 = flag2;
        status->flag1 = flag1;
        return VANTOR_OK;
    }
    case MSG_TYPE_ERROR:
        return error_result(reply, Caller::status, error);
    default:
        VANTOR_WARN("%sbad msg type");
        set_error(error, "Bad reply");
        return VANTOR_REJECTED;
    }
}

int stats_reply(nng_msg *reply, char **stats, char **error) noexcept
{
    uint16_t type;
    if (!chop_type(reply, &type)) {
        set_error(error, "Bad reply");
        return VANTOR_FAILED;
    }

    switch (type) {
    case MSG_TYPE_STATS: {
        const char *text = static_cast<const char *>(nng_msg_body(reply));
        size_t len = nng_msg_len(reply);
        // With a positive length, a NUL fails the check too.
        if (len == 0 || len > kMaxStatsSize ||
            !g_utf8_validate(text, static_cast<gssize>(len), nullptr)) {
            VANTOR_WARN("%sstats reply of %zu bytes is not UTF-8 text of at "
                        "most %zu bytes",
                        len, kMaxStatsSize);
            set_error(error, "Deserialization fails");
            return VANTOR_FAILED;
        }
        *stats = g_strndup(text, len);
        return VANTOR_OK;
    }
    case MSG_TYPE_ERROR:
        // Worded as for the status query, the other question put to the
        // service.
        return error_result(reply, Caller::status, error);
    default:
        VANTOR_WARN("%sbad msg type");
        set_error(error, "Bad reply");
        return VANTOR_REJECTED;
    }
}

bool async_reply(nng_msg *reply, int *result, unsigned *ack_flags) noexcept
{
    *ack_flags = 0;
    uint16_t type;
    if (!chop_type(reply, &type))
        return false;

    switch (type) {
    case MSG_TYPE_PUBACK: {
        bool ack = false, stored = false;
        int rv = decode_puback(reply, &ack, &stored);
        if (rv != 0) {
            VANTOR_WARN("%sfail to deserialize publish-ack-msg %d", rv);
            return false;
        }
        *result = ack_result(ack, stored, ack_flags);
        return true;
    }
    case MSG_TYPE_ERROR: {
        // Only the code is wanted: the service's text never reaches the
        // caller of an asynchronous publish, so none is copied.
        int code = 0;
        int rv = decode_error(reply, &code, nullptr);
        if (rv != 0) {
            VANTOR_WARN("%sfail to deserialize error-msg %d", rv);
            return false;
        }
        VANTOR_WARN("%sget error msg type from server");
        *result = convert_error_code(code);
        return true;
    }
    default:
        VANTOR_WARN("%sbad msg type");
        *result = VANTOR_REJECTED;
        return true;
    }
}

} // namespace vantor::client
