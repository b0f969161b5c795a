// Handle lifecycle, the process-wide flag and the mapping of service codes.
// Every case runs in a process of its own, so `initialized` starts at 0.
#include <gtest/gtest.h>

#include <glib.h>
#include <nng/nng.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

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

// A child of fork() can use neither its parent's handle nor nng at all:
// without the library's check nng would end it with "not fork-reentrant
// safe". Each call fails with its text and one warning naming both
// processes, and the parent's handle goes on working.
TEST(Fork, ChildCallsFailInsteadOfAborting)
{
    FakeService svc;
    svc.serve([](const Bytes &) { return std::optional<Bytes>(puback(true)); });
    Vantor *h = Vantor_new();
    ASSERT_EQ(VANTOR_OK, Vantor_init(h, nullptr));
    ASSERT_EQ(VANTOR_OK, Vantor_publish(h, "a/b", "x", 1, 1, false, nullptr));
    LogCapture log;

    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t parent = getpid();
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // Plain checks, reported through the pipe: gtest's own would run
        // in the child.
        const std::string line = "process " + std::to_string(getpid()) +
                                 " is a fork() of process " +
                                 std::to_string(parent) +
                                 ", which uses nng: nng cannot be used here";
        VantorStatus status{7, 7};
        char *stats = nullptr;
        unsigned flags = 7;
        const struct {
            const char *name;
            std::function<int(char **)> call;
            const char *text;
        } cases[] = {
            {"init", [&](char **e) { return Vantor_init(h, e); },
             "Initialization fails"},
            {"init_new",
             [&](char **e) {
                 Vantor *fresh = Vantor_new();
                 int rc = Vantor_init(fresh, e);
                 g_free(fresh); // Vantor_delete would log its own line
                 return rc;
             },
             "Initialization fails"},
            {"publish",
             [&](char **e) {
                 return Vantor_publish(h, "a/b", "x", 1, 1, false, e);
             },
             "Sending fails"},
            {"publish_ex",
             [&](char **e) {
                 return Vantor_publish_ex(h, "a/b", "x", 1, 1, false, &flags,
                                          e);
             },
             "Sending fails"},
            {"publish_async",
             [&](char **e) {
                 return Vantor_publish_async(h, "a/b", "x", 1, 1, false,
                                             nullptr, nullptr, e);
             },
             "Preparation fails"},
            {"status",
             [&](char **e) { return Vantor_get_status(h, &status, e); },
             "Sending fails"},
            {"stats", [&](char **e) { return Vantor_get_stats(h, &stats, e); },
             "Sending fails"},
        };
        std::string failures;
        for (const auto &c : cases) {
            log.clear();
            char *error = nullptr;
            int rc = c.call(&error);
            if (rc != VANTOR_FAILED || error == nullptr ||
                std::string(error) != c.text || log.lines() != Lines{line})
                failures += std::string(c.name) + ": " + std::to_string(rc) +
                            " " + (error ? error : "(no text)") + "\n";
            g_free(error);
        }
        if (status.flag1 != 7 || stats != nullptr || flags != 0)
            failures += "out-parameters touched\n";
        // The message object's calls say the same in their texts, and
        // log nothing.
        log.clear();
        VantorMessage *msg = Vantor_message_new("a/b", "x", 1);
        VantorOutcome outcome;
        if (Vantor_send(h, msg, &outcome) != VANTOR_FAILED ||
            outcome.text != "Sending fails: " + line ||
            outcome.flags != VANTOR_NOT_PUBLISHED)
            failures += std::string("send: ") + outcome.text + "\n";
        char *error = nullptr;
        if (Vantor_send_async(h, msg, nullptr, nullptr, &error) !=
                VANTOR_FAILED ||
            error == nullptr || error != "Preparation fails: " + line)
            failures += std::string("send_async: ") +
                        (error ? error : "(no text)") + "\n";
        g_free(error);
        Vantor_message_free(msg);
        if (!log.lines().empty())
            failures += "send logged " + log.lines()[0] + "\n";
        log.clear();
        Vantor_delete(h);
        if (log.lines() != Lines{line})
            failures += "delete did not log its one line\n";
        ssize_t n = write(out[1], failures.data(), failures.size());
        _exit(n == static_cast<ssize_t>(failures.size()) ? 0 : 2);
    }
    close(out[1]);
    std::string report;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;)
        report.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child ended with status " << status;
    EXPECT_EQ("", report);

    EXPECT_EQ(VANTOR_OK, Vantor_publish(h, "a/b", "x", 1, 1, false, nullptr));
    Vantor_delete(h);
}

} // namespace
