// Every byte stream a client can send vantord, through its own framing,
// connection handling, request handling and outbox: vantord's core runs in
// this process with a stand-in broker session that confirms everything,
// and each input is what one connection sends after its handshake (or,
// when the input starts with 0xff, instead of it).
//
// Whatever arrives, vantord must neither crash nor leak, and everything it
// writes back must be a handshake followed by reply frames that a client
// can take apart and decode, at most one per request (an error reply that
// says whether anything was published whenever its code does); and each
// publication it took must be counted once, as answered or as waiting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config.h"
#include "fake_session.h"
#include "framing.h"
#include "fuzz_check.h"
#include "loop.h"
#include "outbox.h"
#include "server.h"
#include "requests.h"
#include "vantor.h"
#include "vantor_messages_generated.h"
#include "verify.h"
#include "wire.h"

using namespace vantord;
namespace wire = vantor::wire;

namespace
{

struct Core {
    Config config;
    Loop loop;
    Stats stats;
    Requests requests{loop, config, stats};
    Outbox outbox{loop, OutboxLimits(), requests};
    Server server{loop, config, requests, stats};
    FakeSession session{outbox};

    Core()
    {
        // Small enough that the fuzzer reaches the limit.
        config.max_payload = 1024;
        ConnectionLimits limits = server.limits();
        limits.max_message = 4096;
        server.set_limits(limits);
        outbox.bind(session);
        requests.bind(server, session, outbox);
        session.go_up(4);
    }
};

Core *core;

uint64_t get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

// Checks one reply message as a client would take it apart.
void check_reply(const uint8_t *msg, size_t len)
{
    size_t bt = 0;
    FUZZ_CHECK(split_backtrace(msg, len, &bt) == SplitResult::ok);
    FUZZ_CHECK(len - bt >= wire::kTypeSize);
    const uint8_t *body = msg + bt;
    size_t body_len = len - bt - wire::kTypeSize;
    uint16_t type = wire::type_at(body, body_len + wire::kTypeSize);
    // Copied: the readers want the body aligned.
    std::vector<uint32_t> aligned(body_len / 4 + 1);
    std::memcpy(aligned.data(), body, body_len);
    const void *b = aligned.data();
    switch (type) {
    case wire::kTypeStatus: {
        bool f1 = false, f2 = false;
        FUZZ_CHECK(vantor::codec::verify_statusmsg(b, body_len));
        FUZZ_CHECK(deserialize_statusmsg(b, &f1, &f2) == 0);
        break;
    }
    case wire::kTypeError: {
        int code = 0;
        char *text = nullptr;
        FUZZ_CHECK(vantor::codec::verify_errmsg(b, body_len));
        FUZZ_CHECK(deserialize_errmsg(b, &code, &text) == 0);
        FUZZ_CHECK(text != nullptr && text[0] != '\0');
        FUZZ_CHECK(code >= wire::kErrNotConnected &&
                   code <= wire::kErrNotAllowed);
        // Only code 3 may leave it open whether anything was published.
        FUZZ_CHECK(
            code == wire::kErrUnconfirmed ||
            flatbuffers::GetRoot<vantor::wire::ErrMsg>(b)->not_published());
        std::free(text);
        break;
    }
    case wire::kTypePuback: {
        bool ack = false;
        FUZZ_CHECK(vantor::codec::verify_pubackmsg(b, body_len));
        FUZZ_CHECK(deserialize_pubackmsg(b, &ack) == 0);
        break;
    }
    case wire::kTypeStats: {
        // What the library hands out: UTF-8 without NUL, an object.
        const char *text = reinterpret_cast<const char *>(body);
        FUZZ_CHECK(body_len > 0 && body_len <= 64 * 1024);
        FUZZ_CHECK(g_utf8_validate(text, gssize(body_len), nullptr));
        FUZZ_CHECK(text[0] == '{' && text[body_len - 1] == '}');
        break;
    }
    default:
        FUZZ_CHECK(false && "a reply of a type a client cannot take");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    core = new Core;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) == 0);
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    Connection *conn = core->server.adopt(sv[0], Peer{0, 0, 1});

    bool raw = size > 0 && data[0] == 0xff;
    if (!raw) {
        uint8_t hs[wire::kHandshakeSize];
        handshake_bytes(wire::kProtoReq0, hs);
        conn->feed(hs, sizeof hs);
    }
    // In two pieces, split where the input says: framing must not depend
    // on how the bytes were cut.
    size_t cut = size > 1 ? data[size - 1] % size : 0;
    conn->feed(data, cut);
    conn->feed(data + cut, size - cut);
    // Let the broker confirm whatever went out, then write the replies. A
    // confirmation opens the window for more, which the session records
    // as they go: each round walks what was sent before it began.
    core->loop.run_due();
    std::vector<FakeSession::Sent> sent;
    while (!core->session.sent.empty()) {
        sent.clear();
        sent.swap(core->session.sent);
        for (const FakeSession::Sent &s : sent)
            core->session.confirm(s.mid);
    }
    core->loop.run_due();

    // The outbox's counts agree with what it holds.
    FUZZ_CHECK(core->outbox.check().empty());
    // Every publication taken is answered once or still waiting.
    const PublicationCounts &p = core->stats.publications;
    FUZZ_CHECK(p.received == p.confirmed + p.not_connected + p.invalid +
                                 p.overloaded + p.withdrawn + p.unconfirmed +
                                 p.lost + p.refused_by_broker + p.not_allowed +
                                 core->outbox.unanswered());

    std::vector<uint8_t> got;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = recv(sv[1], buf, sizeof buf, 0)) > 0)
        got.insert(got.end(), buf, buf + n);

    size_t pos = 0;
    if (got.size() >= wire::kHandshakeSize) {
        FUZZ_CHECK(handshake_from(got.data(), wire::kProtoRep0));
        pos = wire::kHandshakeSize;
    }
    size_t replies = 0;
    while (pos < got.size()) {
        FUZZ_CHECK(got.size() - pos >= wire::kFrameHeaderSize);
        FUZZ_CHECK(got[pos] == wire::kFrameMessage);
        uint64_t len = get64(&got[pos + 1]);
        FUZZ_CHECK(len <= got.size() - pos - wire::kFrameHeaderSize);
        check_reply(&got[pos + wire::kFrameHeaderSize],
                    static_cast<size_t>(len));
        pos += wire::kFrameHeaderSize + static_cast<size_t>(len);
        replies++;
    }
    // At most one reply per request, and a request is at least a frame
    // header and a request id.
    FUZZ_CHECK(replies <= size / (wire::kFrameHeaderSize + 4) + 1);

    core->server.close_all();
    core->loop.run_due();
    close(sv[1]);
    return 0;
}
