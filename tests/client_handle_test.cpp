// Handle lifecycle, the process-wide flag and the mapping of service codes.
// Every case runs in a process of its own, so `initialized` starts at 0.
#include <gtest/gtest.h>

#include <glib.h>
#include <nng/nng.h>

#include "support/fake_service.h"
#include "support/log_capture.h"
#include "vantor.h"

namespace
{

using Lines = std::vector<std::string>;

bool wait_until(const std::function<bool()> &cond)
{
    for (int i = 0; i < 500 && !cond(); i++)
        g_usleep(10 * 1000);
    return cond();
}

TEST(ConvertErrorCode, MapsServiceCodes)
{
    const std::pair<int, int> cases[] = {
        {1, VANTOR_SERVICE_ERROR_1}, {2, VANTOR_SERVICE_ERROR_2},
        {3, VANTOR_SERVICE_ERROR_3}, {0, VANTOR_REJECTED},
        {4, VANTOR_REJECTED},        {65535, VANTOR_REJECTED},
        {-1, VANTOR_REJECTED},       {INT32_MIN, VANTOR_REJECTED},
    };
    for (auto [code, result] : cases)
        EXPECT_EQ(result, convert_error_code(code)) << "code " << code;
}

TEST(Init, NullHandle)
{
    LogCapture log;
    char *error = nullptr;
    EXPECT_EQ(VANTOR_FAILED, Vantor_init(nullptr, &error));
    ASSERT_NE(nullptr, error);
    EXPECT_STREQ("Initialization fails", error);
    g_free(error);
    EXPECT_EQ(VANTOR_FAILED, Vantor_init(nullptr, nullptr));
    EXPECT_EQ(Lines({"g_malloc Vantor failed", "g_malloc Vantor failed"}),
              log.lines());
    EXPECT_FALSE(initialized);
}

TEST(Init, NoServiceListeningKeepsTheFlag)
{
    LogCapture log;
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "flag set before" : "flag clear before");
        Vantor *other = Vantor_new();
        if (before) {
            // Raise the flag through a successful init, then stop listening.
            FakeService svc;
            ASSERT_EQ(VANTOR_OK, Vantor_init(other, nullptr));
        }
        log.clear();
        Vantor *h = Vantor_new();
        char *error = nullptr;
        EXPECT_EQ(VANTOR_FAILED, Vantor_init(h, &error));
        EXPECT_STREQ("Initialization fails", error);
        g_free(error);
        ASSERT_EQ(1u, log.lines().size());
        EXPECT_EQ(0u, log.lines()[0].rfind("nng_dial failed: ", 0));
        EXPECT_EQ(before, initialized);
        // The socket the failed init opened is released here.
        Vantor_delete(h);
        Vantor_delete(other);
    }
}

TEST(Init, RetryClosesTheEarlierSocket)
{
    FakeService svc;
    Vantor *h = Vantor_new();
    ASSERT_EQ(VANTOR_OK, Vantor_init(h, nullptr));
    ASSERT_TRUE(wait_until([&] { return svc.connections() == 1; }));
    ASSERT_EQ(VANTOR_OK, Vantor_init(h, nullptr));
    // The first connection goes away; only the new one stays.
    ASSERT_TRUE(wait_until([&] { return svc.connections() == 1; }));
    g_usleep(100 * 1000);
    EXPECT_EQ(1, svc.connections());
    Vantor_delete(h);
    EXPECT_TRUE(wait_until([&] { return svc.connections() == 0; }));
}

TEST(Initialized, FollowsInitAndDeleteOfAnyHandle)
{
    FakeService svc;
    EXPECT_FALSE(initialized);
    Vantor *a = Vantor_new();
    Vantor *b = Vantor_new();
    ASSERT_EQ(VANTOR_OK, Vantor_init(a, nullptr));
    EXPECT_TRUE(initialized);
    ASSERT_EQ(VANTOR_OK, Vantor_init(b, nullptr));
    EXPECT_TRUE(initialized);
    // Deleting one handle clears the flag for both.
    Vantor_delete(a);
    EXPECT_FALSE(initialized);
    ASSERT_EQ(VANTOR_OK, Vantor_init(b, nullptr));
    EXPECT_TRUE(initialized);
    Vantor_delete(nullptr);
    EXPECT_FALSE(initialized);
    Vantor_delete(b);
}

TEST(Delete, NeverInitialisedHandle)
{
    LogCapture log;
    Vantor_delete(Vantor_new());
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
