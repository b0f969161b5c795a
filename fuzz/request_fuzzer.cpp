// Every request vantord can receive, through its own receiving and request
// handling: vantord's request side runs in this process on an inproc://
// endpoint, and each input goes to it as the body of one request from a
// REQ socket, just as a client's would. The MQTT side is never started, so
// a request that passes every check is refused as "not connected" at the
// point where it would be published.
//
// Whatever arrives, vantord must answer it exactly once, with a reply that
// a client can decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "broker.h"
#include "config.h"
#include "dedup.h"
#include "fuzz_check.h"
#include "inflight.h"
#include "replier.h"
#include "reply.h"
#include "requests.h"
#include "vantor.h"
#include "verify.h"

using namespace vantord;

namespace
{

constexpr const char *kUrl = "inproc://vantord-request-fuzzer";
// Far beyond any answer's time: a request left unanswered is a finding,
// not a slow run.
constexpr nng_duration kAnswerTimeoutMs = 10000;

// vantord's request side, built as main() builds it, and a client of it.
// It lives until the process exits.
struct Service {
    Config config;
    Dedup dedup;
    Replier replier{dedup};
    Inflight inflight{replier};
    Broker broker{config, inflight};
    Requests requests{config, broker, inflight, dedup, replier};
    nng_socket client = NNG_SOCKET_INITIALIZER;

    Service()
    {
        config.listen = kUrl;
        FUZZ_CHECK(requests.start());
        FUZZ_CHECK(nng_req0_open(&client) == 0);
        FUZZ_CHECK(nng_socket_set_ms(client, NNG_OPT_RECVTIMEO,
                                     kAnswerTimeoutMs) == 0);
        FUZZ_CHECK(nng_dial(client, kUrl, nullptr, 0) == 0);
    }
};

Service *service;

struct Reply {
    uint16_t type;
    bool flag1, flag2; // a status
    int code;          // an error
    char *text;        // an error's, free
};

// Takes the reply apart the way a client does; every check a client makes
// must pass.
Reply decode(nng_msg *msg)
{
    size_t len = nng_msg_len(msg);
    FUZZ_CHECK(len >= 2);
    const auto *bytes = static_cast<const uint8_t *>(nng_msg_body(msg));
    size_t body_len = len - 2;
    Reply r{};
    r.type = uint16_t(bytes[body_len] << 8 | bytes[body_len + 1]);
    switch (r.type) {
    case kTypeStatus:
        FUZZ_CHECK(vantor::codec::verify_statusmsg(bytes, body_len));
        FUZZ_CHECK(deserialize_statusmsg(bytes, &r.flag1, &r.flag2) == 0);
        break;
    case kTypeError:
        FUZZ_CHECK(vantor::codec::verify_errmsg(bytes, body_len));
        FUZZ_CHECK(deserialize_errmsg(bytes, &r.code, &r.text) == 0);
        FUZZ_CHECK(r.text != nullptr && r.text[0] != '\0');
        break;
    default:
        // Nothing here is ever acknowledged: there is no broker.
        FUZZ_CHECK(!"a reply of a type a client cannot take");
    }
    return r;
}

// Whether body, as a client would have written it, holds a publication
// vantord could hand to a broker: the coarse rules, which vantord refines.
bool could_publish(const uint8_t *body, size_t len)
{
    if (!vantor::codec::verify_pubmsg(body, len))
        return false;
    char *topic = nullptr;
    void *payload = nullptr;
    size_t payload_len = 0;
    int qos = 0;
    bool retain = false;
    FUZZ_CHECK(deserialize_pubmsg(body, &topic, &payload, &payload_len, &qos,
                                  &retain) == 0);
    bool ok = topic[0] != '\0' && std::strpbrk(topic, "+#") == nullptr &&
              qos >= 0 && qos <= 2;
    std::free(topic);
    std::free(payload);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    service = new Service;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nng_msg *request = nullptr;
    FUZZ_CHECK(nng_msg_alloc(&request, 0) == 0);
    FUZZ_CHECK(nng_msg_append(request, data, size) == 0);
    FUZZ_CHECK(nng_sendmsg(service->client, request, 0) == 0);

    nng_msg *answer = nullptr;
    int rv = nng_recvmsg(service->client, &answer, 0);
    if (rv != 0) {
        std::fprintf(stderr, "no answer: %s\n", nng_strerror(rv));
        std::abort();
    }
    Reply r = decode(answer);
    nng_msg_free(answer);

    uint16_t type =
        size >= 2 ? uint16_t(data[size - 2] << 8 | data[size - 1]) : 0xffff;
    if (type == kTypeStatus && size == 2) {
        // Without a broker vantord is neither connected nor accepting.
        FUZZ_CHECK(r.type == kTypeStatus && !r.flag1 && !r.flag2);
    } else if (type == kTypePublish && could_publish(data, size - 2)) {
        // Refused for the broker's absence, or by vantord's finer rules.
        FUZZ_CHECK(r.type == kTypeError &&
                   (r.code == kErrNotConnected || r.code == kErrInvalid));
    } else {
        FUZZ_CHECK(r.type == kTypeError && r.code == kErrInvalid);
    }
    std::free(r.text);
    return 0;
}
