// vantord with a list of brokers, mosquitto instances on 127.0.0.1 standing
// in for the nodes of a cluster.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "json_reader.h"

namespace vt
{
namespace
{

using Steady = std::chrono::steady_clock;

const JsonValue *member(const JsonValue &v, const std::string &path)
{
    return v.find(path);
}

JsonValue stats_of(Client &client)
{
    Reply r = client.stats();
    JsonValue v;
    size_t where = 0;
    EXPECT_TRUE(json_read(r.text, &v, &where)) << r.text;
    return v;
}

uint64_t number(const JsonValue &v, const std::string &path)
{
    uint64_t n = 0;
    const JsonValue *m = member(v, path);
    EXPECT_TRUE(m != nullptr && m->as_u64(&n)) << path;
    return n;
}

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + 1))
        n++;
    return n;
}

// qos 1 publications from a few clients at once, each answer recorded with
// when it came.
class Load
{
  public:
    struct Answer {
        std::string payload;
        bool stored;
        Steady::time_point at;
    };

    explicit Load(int clients)
    {
        for (int k = 0; k < clients; k++)
            threads_.emplace_back([this, k] { run(k); });
    }
    ~Load()
    {
        finish();
    }
    void finish()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
    }

    std::vector<Answer> answers() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return answers_;
    }
    std::vector<std::string> failures() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return failures_;
    }
    size_t sent() const
    {
        return sent_;
    }

  private:
    void run(int k)
    {
        Client client;
        for (int i = 0; !stop_; i++) {
            std::string p = std::to_string(k) + "-" + std::to_string(i);
            sent_++;
            Reply r = client.publish("load/" + std::to_string(k),
                                     Bytes(p.begin(), p.end()), 1);
            std::lock_guard<std::mutex> lock(mu_);
            if (r.type == kPuback && r.ack)
                answers_.push_back({p, r.stored, Steady::now()});
            else
                failures_.push_back(p + ": " + r.text);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    mutable std::mutex mu_;
    std::vector<Answer> answers_;
    std::vector<std::string> failures_;
    std::vector<std::thread> threads_;
};

// The broker in use stops under qos 1 load with a store: the other one
// confirms a publication within 2 s, every publication answered is
// delivered by one of the two, and each request has one answer. The first
// broker's return does not take vantord away from the second.
TEST(VantordBrokers, FailoverUnderLoadLosesNothingAndStaysOnTheSecond)
{
    // The subscribers must not fall behind: no bound on what a broker
    // queues or has in flight for them.
    const std::string unbounded =
        "max_queued_messages 0\nmax_inflight_messages 0\n";
    Mosquitto a(unbounded), b(unbounded);
    std::string at_a = "127.0.0.1:" + std::to_string(a.port());
    std::string at_b = "127.0.0.1:" + std::to_string(b.port());
    TempDir dir;
    Vantord service({"--broker=" + at_a, "--broker=" + at_b,
                     "--store-file=" + dir.file("outbox.db")});
    ASSERT_TRUE(wait_connected(true)) << service.log();
    Subscriber sub_a(a.port(), "load/#"), sub_b(b.port(), "load/#");
    Client probe;
    EXPECT_EQ(member(stats_of(probe), "broker.address")->text, at_a);
    JsonValue before = stats_of(probe);

    Steady::time_point gone;
    {
        Load load(4);
        std::this_thread::sleep_for(milliseconds(700));
        a.stop();
        gone = Steady::now();
        ASSERT_TRUE(eventually(
            [&] {
                for (const Load::Answer &x : load.answers())
                    if (x.at > gone && !x.stored)
                        return true;
                return false;
            },
            milliseconds(10000)))
            << service.log();
        a.start();
        std::this_thread::sleep_for(milliseconds(1500));
        load.finish();

        std::vector<Load::Answer> answers = load.answers();
        EXPECT_EQ(load.failures(), std::vector<std::string>{});
        ASSERT_GT(answers.size(), 100u);
        auto first_from_b = std::find_if(
            answers.begin(), answers.end(),
            [&](const Load::Answer &x) { return x.at > gone && !x.stored; });
        double took =
            std::chrono::duration<double>(first_from_b->at - gone).count();
        EXPECT_LT(took, 2.0) << service.log();
        ::testing::Test::RecordProperty("first_confirmed_by_b_s",
                                        std::to_string(took));

        // Nothing answered is lost: each arrives at one broker or the
        // other (the ones a had not confirmed when it went may arrive at
        // both).
        auto missing = [&] {
            std::set<std::string> delivered;
            for (Subscriber *sub : {&sub_a, &sub_b})
                for (const Message &m : sub->wait_for(0, milliseconds(0)))
                    delivered.emplace(m.payload.begin(), m.payload.end());
            std::vector<std::string> none;
            for (const Load::Answer &x : answers)
                if (delivered.count(x.payload) == 0)
                    none.push_back(x.payload);
            return none;
        };
        EXPECT_TRUE(
            eventually([&] { return missing().empty(); }, milliseconds(15000)))
            << missing().size() << " of " << answers.size()
            << " answered not delivered, the first " << missing().front()
            << "\n"
            << service.log();

        // Each publication sent was taken once and has one outcome: the
        // answers the clients got (a resend of a request whose answer
        // was late, which nng makes after 1 s, is answered from memory).
        JsonValue after = stats_of(probe);
        auto grew = [&](const std::string &path) {
            return number(after, path) - number(before, path);
        };
        EXPECT_EQ(grew("publications.received"), load.sent());
        EXPECT_EQ(grew("publications.confirmed") + grew("publications.stored"),
                  answers.size());
    }

    // Still on the second broker, though the first is back.
    JsonValue s = stats_of(probe);
    EXPECT_EQ(member(s, "broker.address")->text, at_b) << service.log();
    std::string log = service.log();
    EXPECT_EQ(count(log, "connected to the MQTT broker at " + at_a), 1u) << log;
    EXPECT_EQ(count(log, "connected to the MQTT broker at " + at_b), 1u) << log;
    EXPECT_EQ(service.stop(), 0) << service.log();
}

} // namespace
} // namespace vt
