// A client that leaves with its replies still owed to it: it opens a REQ
// socket to vantord, sends COUNT publish requests at once on as many
// contexts, waits until each is on the connection and exits there and
// then, without reading a reply or closing anything; the kernel closes
// the connection. (An nng 1.5.2 socket closed with sends still pending can
// wait forever in nng_close, so the test does not do this itself.)
//
//   req_hang_up COUNT
//
// Exits with 0 when every request was sent within 20 s, else 1; 2 when
// vantord cannot be reached.
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "harness.h"

int main(int argc, char **argv)
{
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
    nng_socket s;
    if (nng_req0_open(&s) != 0 || nng_dial(s, vt::kServiceUrl, nullptr, 0) != 0)
        _exit(2);
    const vt::Bytes reqs[3] = {
        vt::frame(vt::pubmsg("hangup/req/0", vt::Bytes(512, 'r'), 0, false),
                  vt::kPublish),
        vt::frame(vt::pubmsg("hangup/req/1", vt::Bytes(512, 'r'), 1, false),
                  vt::kPublish),
        vt::frame(vt::pubmsg("hangup/req/2", vt::Bytes(512, 'r'), 2, false),
                  vt::kPublish),
    };
    std::vector<nng_ctx> ctxs(count);
    std::vector<nng_aio *> aios(count, nullptr);
    for (size_t i = 0; i < count; i++) {
        nng_msg *msg = nullptr;
        if (nng_ctx_open(&ctxs[i], s) != 0 ||
            nng_aio_alloc(&aios[i], nullptr, nullptr) != 0 ||
            nng_msg_alloc(&msg, 0) != 0)
            _exit(2);
        nng_aio_set_timeout(aios[i], 20000);
        const vt::Bytes &req = reqs[i % 3];
        nng_msg_append(msg, req.data(), req.size());
        nng_aio_set_msg(aios[i], msg);
        nng_ctx_send(ctxs[i], aios[i]);
    }
    int failed = 0;
    for (nng_aio *aio : aios) {
        nng_aio_wait(aio);
        failed += nng_aio_result(aio) != 0;
    }
    _exit(failed == 0 ? 0 : 1);
}
