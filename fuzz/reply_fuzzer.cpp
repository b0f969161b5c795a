// Every reply a client can receive, taken apart by the code that takes real
// replies apart: the input becomes the body of an nng message, exactly as
// nng_recvmsg would hand it over, and goes to the status query's, the stats
// query's, the synchronous publish's and the asynchronous publish's reply
// handling in turn, since the same bytes may arrive as the answer to any
// of them.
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

#include "fuzz_check.h"
#include "envelope.h"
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

struct Outcome {
    int result;
    char *error;        // g_free
    unsigned ack_flags; // the publish's only
};

Outcome as_status(const uint8_t *data, size_t size, VantorStatus *status)
{
    nng_msg *msg = received(data, size);
    Outcome out{VANTOR_FAILED, nullptr, 0};
    out.result = status_reply(msg, status, &out.error);
    nng_msg_free(msg);
    return out;
}

// *stats is set only for VANTOR_OK.
Outcome as_stats(const uint8_t *data, size_t size, char **stats)
{
    nng_msg *msg = received(data, size);
    Outcome out{VANTOR_FAILED, nullptr, 0};
    out.result = stats_reply(msg, stats, &out.error);
    nng_msg_free(msg);
    return out;
}

Outcome as_publish(const uint8_t *data, size_t size)
{
    nng_msg *msg = received(data, size);
    Outcome out{VANTOR_FAILED, nullptr, ~0u};
    out.result = publish_reply(msg, &out.ack_flags, &out.error);
    nng_msg_free(msg);
    return out;
}

// Returns whether the reply gave the callback an outcome, which is then in
// *result with its flags in *ack_flags.
bool as_async(const uint8_t *data, size_t size, int *result,
              unsigned *ack_flags)
{
    nng_msg *msg = received(data, size);
    bool delivered = async_reply(msg, result, ack_flags);
    nng_msg_free(msg);
    return delivered;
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
    // A status record the handling must leave alone unless it succeeds.
    VantorStatus status{7, 7};
    Outcome st = as_status(data, size, &status);
    char untouched[] = "untouched";
    char *stats = untouched;
    Outcome sts = as_stats(data, size, &stats);
    Outcome pub = as_publish(data, size);
    int async_result = -1;
    unsigned async_flags = ~0u;
    bool delivered = as_async(data, size, &async_result, &async_flags);

    FUZZ_CHECK(is_result(st.result) && is_result(sts.result) &&
               is_result(pub.result));
    // Every failure of a synchronous call comes with a text, and success
    // never touches the caller's variable. A refused publish is the one
    // outcome that may come without one.
    FUZZ_CHECK((st.result == VANTOR_OK) == (st.error == nullptr));
    FUZZ_CHECK((sts.result == VANTOR_OK) == (sts.error == nullptr));
    FUZZ_CHECK((sts.result == VANTOR_OK) == (stats != untouched));
    FUZZ_CHECK(pub.result != VANTOR_OK || pub.error == nullptr);
    FUZZ_CHECK(pub.result == VANTOR_REJECTED || pub.result == VANTOR_OK ||
               pub.error != nullptr);
    if (st.result == VANTOR_OK)
        FUZZ_CHECK((status.flag1 == 0 || status.flag1 == 1) &&
                   (status.flag2 == 0 || status.flag2 == 1));
    else
        FUZZ_CHECK(status.flag1 == 7 && status.flag2 == 7);

    // Both publishes read a reply alike: what fails the synchronous one is
    // a failed exchange for the asynchronous one, and nothing else is. The
    // flags are always set, and only an acknowledgement carries any.
    FUZZ_CHECK(pub.ack_flags == 0 ||
               (pub.ack_flags == VANTOR_ACK_STORED && pub.result == VANTOR_OK));
    FUZZ_CHECK(async_flags == pub.ack_flags);
    if (delivered)
        FUZZ_CHECK(async_result == pub.result && async_result != VANTOR_FAILED);
    else
        FUZZ_CHECK(pub.result == VANTOR_FAILED);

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
            // Both queries read an error reply the same way.
            FUZZ_CHECK(sts.result == st.result &&
                       std::strcmp(sts.error, st.error) == 0);
            break;
        case 2:
            FUZZ_CHECK((pub.result != VANTOR_FAILED) == v.puback);
            FUZZ_CHECK((pub.ack_flags != 0) ==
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
                FUZZ_CHECK(std::strlen(stats) == len &&
                           std::memcmp(stats, text, len) == 0);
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
    if (stats != untouched)
        g_free(stats);
    g_free(pub.error);
    return 0;
}
