// Failures of the calls the library makes while preparing a request, which
// a real nng rarely produces: injected by interposing those calls (see
// support/nng_faults.h). Each must log its own line, store its text, leave
// nothing allocated and send nothing.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <glib.h>
#include <nng/nng.h>

#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/nng_faults.h"
#include "support/outcomes.h"
#include "vantor.h"

namespace
{

using Lines = std::vector<std::string>;
const std::string kNoMem = std::to_string(NNG_ENOMEM);

enum class Op { init, status, stats, publish, publish_async };

struct FaultCase {
    const char *name;
    Op op;
    Fault fault;
    int skip;
    const char *error;
    std::string log;
};

const FaultCase kCases[] = {
    {"init_req0_open", Op::init, Fault::req0_open, 0, "Initialization fails",
     "nng_req0_open failed: " + kNoMem},
    {"init_send_timeout", Op::init, Fault::socket_set_ms, 0,
     "Initialization fails", "nng_setopt_ms for send failed: " + kNoMem},
    {"init_recv_timeout", Op::init, Fault::socket_set_ms, 1,
     "Initialization fails", "nng_setopt_ms for recv failed: " + kNoMem},
    {"init_resend_time", Op::init, Fault::socket_set_ms, 2,
     "Initialization fails", "nng_setopt_ms for resend failed: " + kNoMem},
    {"status_msg_alloc", Op::status, Fault::msg_alloc, 0, "Preparation fails",
     "nng_msg_alloc failed: " + kNoMem},
    {"status_append_type", Op::status, Fault::msg_append_u16, 0,
     "Preparation fails", "nng_msg_append type failed: " + kNoMem},
    {"stats_msg_alloc", Op::stats, Fault::msg_alloc, 0, "Preparation fails",
     "nng_msg_alloc failed: " + kNoMem},
    {"stats_append_type", Op::stats, Fault::msg_append_u16, 0,
     "Preparation fails", "nng_msg_append type failed: " + kNoMem},
    {"publish_msg_alloc", Op::publish, Fault::msg_alloc, 0, "Preparation fails",
     "nng_msg_alloc failed: " + kNoMem},
    {"publish_serialize", Op::publish, Fault::serialize, 0,
     "Serialization fails", "serialize pub msg failed"},
    {"publish_append_body", Op::publish, Fault::msg_append, 0,
     "Preparation fails", "nng_msg_append content failed: " + kNoMem},
    {"publish_append_type", Op::publish, Fault::msg_append_u16, 0,
     "Preparation fails", "nng_msg_append type failed: " + kNoMem},
    {"async_msg_alloc", Op::publish_async, Fault::msg_alloc, 0,
     "Preparation fails", "nng_msg_alloc failed: " + kNoMem},
    {"async_serialize", Op::publish_async, Fault::serialize, 0,
     "Serialization fails", "serialize pub msg failed"},
    {"async_append_body", Op::publish_async, Fault::msg_append, 0,
     "Preparation fails", "nng_msg_append failed: " + kNoMem},
    {"async_append_type", Op::publish_async, Fault::msg_append_u16, 0,
     "Preparation fails", "nng_msg_append type failed: " + kNoMem},
    {"async_job_alloc", Op::publish_async, Fault::alloc, 0, "Preparation fails",
     "nng_alloc failed"},
    {"async_aio_alloc", Op::publish_async, Fault::aio_alloc, 0,
     "Preparation fails", "nng_aio_alloc failed " + kNoMem},
    {"async_ctx_open", Op::publish_async, Fault::ctx_open, 0,
     "Preparation fails", "nng_ctx_open failed " + kNoMem},
};

class Faults : public testing::TestWithParam<FaultCase>
{
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

TEST_P(Faults, PreparationFailureIsReportedAndReleased)
{
    const FaultCase &c = GetParam();
    FakeService svc;
    svc.serve([](const Bytes &) { return std::optional<Bytes>(puback(true)); });
    Vantor *h = Vantor_new();
    if (c.op != Op::init) {
        ASSERT_EQ(VANTOR_OK, Vantor_init(h, nullptr));
    }
    Outcomes outcomes;
    Outcomes::Tag tag{&outcomes, 1};
    VantorStatus status = {7, 7};
    char untouched[] = "untouched";
    char *stats = untouched;

    LogCapture log;
    char *error = nullptr;
    arm_fault(c.fault, NNG_ENOMEM, c.skip);
    int rc = -1;
    switch (c.op) {
    case Op::init:
        rc = Vantor_init(h, &error);
        break;
    case Op::status:
        rc = Vantor_get_status(h, &status, &error);
        break;
    case Op::stats:
        rc = Vantor_get_stats(h, &stats, &error);
        break;
    case Op::publish:
        rc = Vantor_publish(h, "a/b", "x", 1, 1, false, &error);
        break;
    case Op::publish_async:
        rc = Vantor_publish_async(h, "a/b", "x", 1, 1, false,
                                  Outcomes::callback, &tag, &error);
        break;
    }
    disarm_faults();

    EXPECT_EQ(VANTOR_FAILED, rc);
    EXPECT_STREQ(c.error, error);
    g_free(error);
    EXPECT_EQ(Lines{c.log}, log.lines());
    g_usleep(100 * 1000);
    EXPECT_TRUE(svc.served().empty());
    EXPECT_TRUE(outcomes.seen().empty());
    EXPECT_EQ(7, status.flag1);
    EXPECT_EQ(untouched, stats);
    if (c.op == Op::init) {
        EXPECT_FALSE(initialized);
    }
    Vantor_delete(h);
}

INSTANTIATE_TEST_SUITE_P(Client, Faults, testing::ValuesIn(kCases),
                         [](const auto &p) { return p.param.name; });

// A completed receive that hands over no message is a failed exchange.
TEST(AsyncFaults, ReceiveWithoutMessage)
{
    FakeService svc;
    svc.serve([](const Bytes &) { return std::optional<Bytes>(puback(true)); });
    Vantor *h = Vantor_new();
    ASSERT_EQ(VANTOR_OK, Vantor_init(h, nullptr));
    Outcomes outcomes;
    Outcomes::Tag tag{&outcomes, 1};
    LogCapture log;
    arm_fault(Fault::aio_get_msg, 0);
    ASSERT_EQ(VANTOR_OK,
              Vantor_publish_async(h, "a/b", "x", 1, 1, false,
                                   Outcomes::callback, &tag, nullptr));
    ASSERT_TRUE(outcomes.wait_for(1));
    disarm_faults();
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, VANTOR_FAILED}}),
              outcomes.seen());
    EXPECT_EQ(
        Lines({"nng_aio_get_msg get null msg", "Socket communication error"}),
        log.lines());
    Vantor_delete(h);
}

// nng's dialer can stop redialing (a connection it made the moment the
// service was killed, reset at once): the handle is left without a
// connection and nothing dials. Closing the handle's dialer leaves it so.
// The handle dials again by itself, and a publish made meanwhile is
// answered within its timeout instead of failing with "Sending fails";
// the dialer it made is watched in turn.
TEST(Redial, AHandleWhoseDialerStoppedDialsAgain)
{
    FakeService svc;
    svc.serve([](const Bytes &) { return std::optional<Bytes>(puback(true)); });
    Vantor *h = Vantor_new();
    ASSERT_EQ(VANTOR_OK, Vantor_init(h, nullptr));
    ASSERT_EQ(VANTOR_OK, Vantor_publish(h, "a/b", "x", 1, 1, false, nullptr));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        nng_dialer d = library_dialer();
        ASSERT_NE(d.id, 0u);
        ASSERT_EQ(0, nng_dialer_close(d));
        for (int i = 0; i < 200 && svc.connections() != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(0, svc.connections());
        auto start = std::chrono::steady_clock::now();
        char *error = nullptr;
        EXPECT_EQ(VANTOR_OK, Vantor_publish(h, "a/b", "y", 1, 1, false, &error))
            << (error != nullptr ? error : "");
        g_free(error);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count(),
                  2500);
    }
    Vantor_delete(h);
}

} // namespace
