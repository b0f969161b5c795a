// vantord finds a request's route in nng's raw REP header and keys resends
// by it. This pins down that layout on the nng we build against.
#include <gtest/gtest.h>

#include <cstring>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

namespace
{

uint32_t be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
           (uint32_t{p[2]} << 8) | p[3];
}

TEST(VantordNng, RawRepHeaderIsPipeThenRequestIdAndResendsRepeatIt)
{
    nng_socket rep;
    nng_socket req;
    ASSERT_EQ(nng_rep0_open_raw(&rep), 0);
    ASSERT_EQ(nng_req0_open(&req), 0);
    ASSERT_EQ(nng_listen(rep, "ipc:///run/nng-rep-test.sock", nullptr, 0), 0);
    ASSERT_EQ(nng_socket_set_ms(req, NNG_OPT_REQ_RESENDTIME, 100), 0);
    ASSERT_EQ(nng_dial(req, "ipc:///run/nng-rep-test.sock", nullptr, 0), 0);

    nng_msg *msg = nullptr;
    ASSERT_EQ(nng_msg_alloc(&msg, 0), 0);
    ASSERT_EQ(nng_msg_append_u16(msg, 3), 0);
    ASSERT_EQ(nng_sendmsg(req, msg, 0), 0);

    // The first copy and, unanswered, a resend of it.
    uint8_t first[8];
    for (int copy = 0; copy < 2; copy++) {
        nng_msg *got = nullptr;
        ASSERT_EQ(nng_recvmsg(rep, &got, 0), 0);
        ASSERT_EQ(nng_msg_header_len(got), 8u);
        const auto *h = static_cast<const uint8_t *>(nng_msg_header(got));
        EXPECT_EQ(be32(h), nng_pipe_id(nng_msg_get_pipe(got)));
        EXPECT_NE(h[4] & 0x80, 0) << "the request id has its end bit set";
        EXPECT_EQ(nng_msg_len(got), 2u) << "the body is left as sent";
        if (copy == 0)
            std::memcpy(first, h, 8);
        else
            EXPECT_EQ(std::memcmp(first, h, 8), 0) << "a resend keeps both";
        // Bodies start 4-byte aligned, as reading tables in place needs.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(nng_msg_body(got)) % 4, 0u);
        if (copy == 0) {
            nng_msg_free(got);
            continue;
        }
        // Sending the message back with its header routes the reply.
        ASSERT_EQ(nng_sendmsg(rep, got, 0), 0);
    }
    nng_msg *reply = nullptr;
    ASSERT_EQ(nng_recvmsg(req, &reply, 0), 0);
    EXPECT_EQ(nng_msg_len(reply), 2u);
    nng_msg_free(reply);

    nng_close(req);
    nng_close(rep);
}

} // namespace
