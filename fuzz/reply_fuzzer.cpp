// Every reply a client can receive, taken apart by the code that takes real
// replies apart: the input becomes the body of an nng message, exactly as
// nng_recvmsg would hand it over, and goes to the library's one reply
// reader as the answer to each request the library sends (the status
// query, the stats query, the synchronous and the asynchronous publish),
// since the same bytes may arrive as the answer to any of them. What each
// would report is then what its outcome says: the result, the warning and
// the text for the caller's *error.
//
// nng allocates message bodies with room to spare, so a decoder that read
// a little past the body would go unnoticed there; the body is therefore
// also checked and read from a block of exactly its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <glib.h>
#include <nng/nng.h>

#include "envelope.h"
#include "fuzz_check.h"
#include "replies.h"
#include "vantor.h"
#include "verify.h"

using namespace vantor::client;
using namespace vantor::codec;

namespace
{

// The caller owns the message.
nng_msg *received(const uint8_t *data, size_t size)
{
    nng_msg *msg = nullptr;
    FUZZ_CHECK(nng_msg_alloc(&msg, 0) == 0);
    FUZZ_CHECK(nng_msg_append(msg, data, size) == 0);
    return msg;
}

struct Answer {
    int result;
    char *error; // g_free
    ReplyData data;
};

Answer read_as(const uint8_t *bytes, size_t size, Request request)
{
    nng_msg *msg = received(bytes, size);
    Answer a{VANTOR_FAILED, nullptr, {}};
    a.result = read_reply(msg, request, &a.data).report(&a.error);
    nng_msg_free(msg);
    return a;
}

// The checks and readers on a block holding exactly the body; returns
// which of the tables it verified as.
struct Verified {
    bool puback, status, error;
    bool stored; // a verified acknowledgement's stored flag
};

Verified read_exact(const uint8_t *body, size_t len)
{
    // malloc(0) may return NULL, which the checks refuse like an empty body.
    auto *copy = static_cast<uint8_t *>(std::malloc(len));
    if (len > 0)
        std::memcpy(copy, body, len);

    Verified v{};
    if ((v.puback = verify_pubackmsg(copy, len))) {
        bool ack = false, ack_ex = false;
        v.stored = false;
        FUZZ_CHECK(deserialize_pubackmsg(copy, &ack) == 0);
        FUZZ_CHECK(deserialize_pubackmsg_ex(copy, &ack_ex, &v.stored) == 0);
        FUZZ_CHECK(ack == ack_ex);
    }
    if ((v.status = verify_statusmsg(copy, len))) {
        bool f1 = false, f2 = false;
        FUZZ_CHECK(deserialize_statusmsg(copy, &f1, &f2) == 0);
    }
    if ((v.error = verify_errmsg(copy, len))) {
        int code = 0;
        char *text = nullptr;
        FUZZ_CHECK(deserialize_errmsg(copy, &code, &text) == 0);
        FUZZ_CHECK(text != nullptr);
        std::free(text);
    }
    // A reply body could just as well be read as a request.
    if (verify_pubmsg(copy, len)) {
        char *topic = nullptr;
        void *payload = nullptr;
        size_t payload_len = 0;
        int qos = 0;
        bool retain = false;
        FUZZ_CHECK(deserialize_pubmsg(copy, &topic, &payload, &payload_len,
                                      &qos, &retain) == 0);
        std::free(topic);
        std::free(payload);
    }
    std::free(copy);
    return v;
}

bool is_result(int r)
{
    return r >= VANTOR_OK && r <= VANTOR_REJECTED;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Nearly every input is refused with a warning; writing them all out
    // would be most of the fuzzer's time.
    g_log_set_default_handler(
        [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Answer st = read_as(data, size, Request::status);
    Answer sts = read_as(data, size, Request::stats);
    Answer pub = read_as(data, size, Request::publish);
    Answer async = read_as(data, size, Request::publish_async);
    // The asynchronous publish delivers every result but a failure; that
    // ends the exchange as failed instead.
    bool delivered = async.result != VANTOR_FAILED;

    FUZZ_CHECK(is_result(st.result) && is_result(sts.result) &&
               is_result(pub.result) && is_result(async.result));
    // Every failure of a synchronous call comes with a text, and success
    // never does. A refused publish is the one outcome that may come
    // without one.
    FUZZ_CHECK((st.result == VANTOR_OK) == (st.error == nullptr));
    FUZZ_CHECK((sts.result == VANTOR_OK) == (sts.error == nullptr));
    FUZZ_CHECK((sts.result == VANTOR_OK) == (sts.data.stats != nullptr));
    FUZZ_CHECK(pub.result != VANTOR_OK || pub.error == nullptr);
    FUZZ_CHECK(pub.result == VANTOR_REJECTED || pub.result == VANTOR_OK ||
               pub.error != nullptr);
    if (st.result == VANTOR_OK)
        FUZZ_CHECK((st.data.status.flag1 == 0 || st.data.status.flag1 == 1) &&
                   (st.data.status.flag2 == 0 || st.data.status.flag2 == 1));

    // Both publishes read a reply alike. Only an acknowledgement carries
    // flags.
    FUZZ_CHECK(async.result == pub.result);
    FUZZ_CHECK(async.data.ack_flags == pub.data.ack_flags);
    FUZZ_CHECK(
        pub.data.ack_flags == 0 ||
        (pub.data.ack_flags == VANTOR_ACK_STORED && pub.result == VANTOR_OK));

    if (size < 2) {
        FUZZ_CHECK(st.result == VANTOR_FAILED && sts.result == VANTOR_FAILED &&
                   !delivered);
    } else {
        // What the real path accepted is exactly what verifies at the
        // body's own length.
        uint16_t type = uint16_t(data[size - 2] << 8 | data[size - 1]);
        Verified v = read_exact(data, size - 2);
        switch (type) {
        case 0:
            FUZZ_CHECK((st.result != VANTOR_FAILED) == v.error);
            FUZZ_CHECK((pub.result != VANTOR_FAILED) == v.error);
            // The service's text reaches both synchronous callers alike.
            if (v.error)
                FUZZ_CHECK(st.result == pub.result &&
                           std::strcmp(st.error, pub.error) == 0);
            // Both queries read an error reply the same way, and the
            // asynchronous publish never hands the service's text on.
            FUZZ_CHECK(sts.result == st.result &&
                       std::strcmp(sts.error, st.error) == 0);
            if (v.error)
                FUZZ_CHECK(async.error == nullptr);
            break;
        case 2:
            FUZZ_CHECK((pub.result != VANTOR_FAILED) == v.puback);
            FUZZ_CHECK((pub.data.ack_flags != 0) ==
                       (pub.result == VANTOR_OK && v.stored));
            FUZZ_CHECK(st.result == VANTOR_REJECTED &&
                       sts.result == VANTOR_REJECTED);
            break;
        case 3:
            FUZZ_CHECK((st.result == VANTOR_OK) == v.status);
            FUZZ_CHECK(pub.result == VANTOR_REJECTED &&
                       sts.result == VANTOR_REJECTED);
            break;
        case 4: {
            // Handed out exactly when it is UTF-8 of 1 to 64 KiB without
            // NUL, and then byte for byte.
            size_t len = size - 2;
            const char *text = reinterpret_cast<const char *>(data);
            bool good = len > 0 && len <= kMaxStatsSize &&
                        g_utf8_validate(text, gssize(len), nullptr);
            FUZZ_CHECK((sts.result == VANTOR_OK) == good);
            if (!good)
                FUZZ_CHECK(sts.result == VANTOR_FAILED);
            else
                FUZZ_CHECK(std::strlen(sts.data.stats) == len &&
                           std::memcmp(sts.data.stats, text, len) == 0);
            FUZZ_CHECK(st.result == VANTOR_REJECTED &&
                       pub.result == VANTOR_REJECTED);
            break;
        }
        default:
            FUZZ_CHECK(st.result == VANTOR_REJECTED &&
                       sts.result == VANTOR_REJECTED &&
                       pub.result == VANTOR_REJECTED);
            break;
        }
    }

    g_free(st.error);
    g_free(sts.error);
    g_free(sts.data.stats);
    g_free(pub.error);
    g_free(async.error);
    return 0;
}
