// vantord's loop on a real epoll with a fake clock: the order of the steps
// of a turn, and what a handler closed or retired by an earlier event of
// the same batch still hears (nothing).
#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loop.h"

namespace vantord
{
namespace
{

using Log = std::vector<std::string>;

// A pipe whose read end is readable from the start.
struct Pipe {
    int rd = -1;
    int wr = -1;
    Pipe()
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("pipe2");
        rd = p[0];
        wr = p[1];
        char c = 'x';
        if (write(wr, &c, 1) != 1)
            throw std::runtime_error("write");
    }
    ~Pipe()
    {
        if (rd >= 0)
            close(rd);
        if (wr >= 0)
            close(wr);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
};

// Logs each event and each destruction under its name; what it does on an
// event is up to the test.
class Handler final : public IoHandler
{
  public:
    Handler(Log &log, std::string name) : log_(log), name_(std::move(name)) {}
    ~Handler() override
    {
        log_.push_back(name_ + " freed");
    }
    void on_io(uint32_t) override
    {
        calls++;
        log_.push_back(name_);
        if (then)
            then();
    }

    int calls = 0;
    std::function<void()> then;

  private:
    Log &log_;
    std::string name_;
};

struct FakeClock {
    Time t = Time() + std::chrono::hours(1);
    std::function<Time()> fn()
    {
        return [this] { return t; };
    }
};

TEST(VantordLoop, TurnRunsDescriptorsThenTimersThenTurnEndThenFrees)
{
    FakeClock clock;
    Loop loop(clock.fn());
    ASSERT_TRUE(loop.ok());
    Log log;
    const Time past = clock.t - std::chrono::seconds(1);

    Pipe p;
    Handler io(log, "io");
    auto doomed = std::make_unique<Handler>(log, "retired");
    io.then = [&] {
        // Drained: one event in all.
        char c;
        ASSERT_EQ(read(p.rd, &c, 1), 1);
        loop.at(past, [&] { log.push_back("timer from io"); });
        loop.retire(-1, std::move(doomed));
        loop.at_turn_end([&] { log.push_back("end from io"); });
    };
    ASSERT_TRUE(loop.watch(p.rd, EPOLLIN, &io));

    // From another thread, as the connector posts.
    std::thread([&] { loop.post([&] { log.push_back("posted"); }); }).join();
    loop.at(clock.t, [&] {
        log.push_back("timer");
        loop.at(past, [&] { log.push_back("timer from timer"); });
        loop.at_turn_end([&] {
            log.push_back("end from timer");
            loop.at_turn_end([&] { log.push_back("end from end"); });
            loop.at(past, [&] { log.push_back("timer from end"); });
        });
    });
    loop.at_turn_end([&] { log.push_back("end"); });
    EXPECT_TRUE(log.empty()) << "a timer set for the past ran inside at()";

    loop.run_due();
    ASSERT_EQ(log.size(), 9u) << ::testing::PrintToString(log);
    // The ready descriptors, the eventfd among them, in epoll's order.
    Log ready(log.begin(), log.begin() + 2);
    std::sort(ready.begin(), ready.end());
    EXPECT_EQ(ready, (Log{"io", "posted"}));
    EXPECT_EQ(Log(log.begin() + 2, log.end()),
              (Log{// Due timers by time, then by the order they were set.
                   "timer from io", "timer",
                   // End-of-turn tasks in the order they were added, and
                   // those added by them in the same turn.
                   "end", "end from io", "end from timer", "end from end",
                   // Then the frees.
                   "retired freed"}))
        << ::testing::PrintToString(log);

    log.clear();
    loop.run_due();
    EXPECT_EQ(log, (Log{"timer from timer", "timer from end"}));
    loop.unwatch(p.rd);
}

// Two handlers ready in the same batch, each of which, called first, is
// done with the other: the other must hear nothing more in this batch,
// whichever way it was let go, and a retired one must live until the end
// of the turn.
TEST(VantordLoop, HandlerLetGoByAnEarlierEventOfTheBatchHearsNothing)
{
    enum class How { retire, close_and_rewatch };
    for (How how : {How::retire, How::close_and_rewatch}) {
        SCOPED_TRACE(how == How::retire ? "retire" : "close and rewatch");
        Loop loop;
        ASSERT_TRUE(loop.ok());
        Log log;
        std::unique_ptr<Pipe> pipes[2] = {std::make_unique<Pipe>(),
                                          std::make_unique<Pipe>()};
        std::unique_ptr<Handler> owned[2] = {
            std::make_unique<Handler>(log, "a"),
            std::make_unique<Handler>(log, "b")};
        Handler *h[2] = {owned[0].get(), owned[1].get()};
        Pipe fresh; // readable already, like the closed one was
        bool first = true;
        for (int i = 0; i < 2; i++) {
            int other = 1 - i;
            h[i]->then = [&, i, other] {
                char c;
                (void)!read(pipes[i]->rd, &c, 1);
                if (!first)
                    return;
                first = false;
                int fd = pipes[other]->rd;
                pipes[other]->rd = -1;
                if (how == How::retire) {
                    loop.retire(fd, std::move(owned[other]));
                    loop.at_turn_end([&] { log.push_back("turn end"); });
                } else {
                    loop.close(fd, h[other]);
                    ASSERT_TRUE(loop.watch(fresh.rd, EPOLLIN, h[other]));
                }
            };
            ASSERT_TRUE(loop.watch(pipes[i]->rd, EPOLLIN, h[i]));
        }

        loop.turn(milliseconds(0));
        ASSERT_FALSE(first);
        ASSERT_FALSE(log.empty());
        int ran = log[0] == "a" ? 0 : 1;
        int let_go = 1 - ran;
        const std::string names[2] = {"a", "b"};
        if (how == How::retire) {
            // Its event was in the batch, it was not delivered, and it
            // was freed after the end-of-turn tasks, not before.
            EXPECT_EQ(log,
                      (Log{names[ran], "turn end", names[let_go] + " freed"}));
            EXPECT_EQ(owned[let_go], nullptr);
        } else {
            EXPECT_EQ(log, (Log{names[ran]}));
            EXPECT_EQ(h[let_go]->calls, 0);
            // The descriptor it watches now is heard from the next batch.
            loop.turn(milliseconds(0));
            EXPECT_EQ(h[let_go]->calls, 1);
            loop.unwatch(fresh.rd);
        }
        loop.unwatch(pipes[ran]->rd);
    }
}

// Retired outside a turn, or in a turn the loop never finished: freed by
// the next turn without waiting, or with the loop.
TEST(VantordLoop, RetiredOutsideATurnIsFreedByTheNextTurnOrTheLoop)
{
    Log log;
    {
        Loop loop;
        loop.retire(-1, std::make_unique<Handler>(log, "next turn"));
        EXPECT_TRUE(log.empty());
        auto start = Clock::now();
        loop.turn(milliseconds(5000)); // nothing is ready, no timers
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(log, (Log{"next turn freed"}));
        loop.retire(-1, std::make_unique<Handler>(log, "with the loop"));
    }
    EXPECT_EQ(log, (Log{"next turn freed", "with the loop freed"}));
}

} // namespace
} // namespace vantord
