#include "replies.h"

#include <cstdint>

#include "envelope.h"

namespace vantor::client
{

namespace
{

// How a request's replies are read.
struct Reading {
    uint16_t answer;        // the type that answers it
    const char *error_line; // the warning for an error reply
    bool wants_text;        // whether the service's text reaches the caller
};

Reading reading_of(Request request) noexcept
{
    switch (request) {
    case Request::publish:
        return {wire::kTypePuback, "get error msg from service", true};
    case Request::publish_async:
        return {wire::kTypePuback, "get error msg type from server", false};
    case Request::send:
        return {wire::kTypePuback, "", true};
    case Request::status:
        return {wire::kTypeStatus, "Got error message from vantor service",
                true};
    case Request::stats:
        // Worded as for the status query, the other question put to the
        // service.
        return {wire::kTypeStats, "Got error message from vantor service",
                true};
    case Request::dead_letters:
        return {wire::kTypeDeadLetters, "Got error message from vantor service",
                true};
    }
    return {wire::kTypePuback, "", false};
}

// An error reply: its code becomes the result and the service's text, as
// it stands, the caller's error text.
Outcome error_reply(nng_msg *reply, const Reading &how, bool flags,
                    ReplyData *data) noexcept
{
    int code = 0;
    char *text = nullptr;
    int rv = decode_error(reply, &code, how.wants_text ? &text : nullptr,
                          flags ? &data->not_published : nullptr);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Deserialization fails",
                                "fail to deserialize error-msg %d", rv);
    data->service_code = code;
    return Outcome::service_error(convert_error_code(code), text,
                                  how.error_line);
}

Outcome puback_body(nng_msg *reply, bool flags, ReplyData *data) noexcept
{
    bool ack = false, stored = false;
    int rv = decode_puback(reply, &ack, &stored,
                           flags ? &data->properties_dropped : nullptr);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Deserialization fails",
                                "fail to deserialize publish-ack-msg %d", rv);
    data->ack = ack;
    // The stored flag counts only on an acknowledgement, never on a
    // refusal.
    data->ack_flags = ack && stored ? unsigned{VANTOR_ACK_STORED} : 0u;
    return Outcome(ack ? VANTOR_OK : VANTOR_REJECTED);
}

Outcome status_body(nng_msg *reply, ReplyData *data) noexcept
{
    bool flag1 = false, flag2 = false;
    int rv = decode_status(reply, &flag1, &flag2);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Deserialization fails",
                                "fail to deserialize status-msg %d", rv);
    // The record holds the flags in the reverse of their slot order.
    data->status.flag2 = flag2;
    data->status.flag1 = flag1;
    return Outcome();
}

Outcome stats_body(nng_msg *reply, ReplyData *data) noexcept
{
    const char *text = static_cast<const char *>(nng_msg_body(reply));
    size_t len = nng_msg_len(reply);
    // With a positive length, a NUL fails the check too.
    if (len == 0 || len > kMaxStatsSize ||
        !g_utf8_validate(text, static_cast<gssize>(len), nullptr))
        return Outcome::failure(VANTOR_FAILED, "Deserialization fails",
                                "stats reply of %zu bytes is not UTF-8 text "
                                "of at most %zu bytes",
                                len, kMaxStatsSize);
    data->stats = g_strndup(text, len);
    return Outcome();
}

} // namespace

Outcome read_reply(nng_msg *reply, Request request, ReplyData *data) noexcept
{
    uint16_t type = 0;
    int rv = wire::chop_type(reply, &type);
    if (rv != 0)
        return Outcome::failure(VANTOR_FAILED, "Bad reply",
                                "nng_msg_chop_u16 failed: %d", rv);

    Reading how = reading_of(request);
    bool flags = request == Request::send;
    if (type == wire::kTypeError)
        return error_reply(reply, how, flags, data);
    if (type != how.answer)
        return Outcome::failure(VANTOR_REJECTED, "Bad reply", "bad msg type");
    switch (request) {
    case Request::publish:
    case Request::publish_async:
    case Request::send:
        return puback_body(reply, flags, data);
    case Request::status:
        return status_body(reply, data);
    case Request::stats:
    case Request::dead_letters:
        return stats_body(reply, data);
    }
    return Outcome::failure(VANTOR_REJECTED, "Bad reply", "bad msg type");
}

} // namespace vantor::client
