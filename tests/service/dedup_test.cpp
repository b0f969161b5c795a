// What vantord remembers of publish requests for resends, against a plain
// map of what it must remember: answers recalled from a vantord before,
// random traffic with keys that collide in the indexes, answers, refusals,
// and time passing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "dedup.h"
#include "outbox.h"

namespace vantord
{
namespace
{

Answer dropped(Answer a)
{
    a.props_dropped = true;
    return a;
}

// Those that differ in a flag alone among them: each is found as filed.
const Answer kAnswers[] = {
    Answer::acknowledged(true),
    Answer::acknowledged(false),
    Answer::error(3, "unconfirmed"),
    Answer::error(1, "not connected"),
    Answer::kept(),
    dropped(Answer::acknowledged(true)),
    dropped(Answer::kept()),
};

struct Known {
    Outgoing *live = nullptr;
    size_t answer = 0;
    Time at{};
    uint64_t digest = 0;
    uint64_t other = 0;    // its other key, 0 when it has none
    bool recalled = false; // answered by a vantord before: a pid key alone
};

bool same_answer(const Answer &a, const Answer &b)
{
    return a.is_error == b.is_error && a.ack == b.ack && a.code == b.code &&
           a.outcome == b.outcome && a.text == b.text && a.stored == b.stored &&
           a.props_dropped == b.props_dropped;
}

// Everything in progress and everything answered within the retention is
// found, with what it was filed with; what is found is never wrong; and
// once all is answered and old, all is gone.
TEST(Dedup, RemembersWhatItMustAndForgetsTheRest)
{
    struct Case {
        const char *name;
        uint32_t pids; // few: pid keys collide, many: they spread
        int steps;
        int ms_per_step; // how fast time passes
    } cases[] = {
        {"crowded, slow time", 3, 40000, 1},
        {"spread, fast time", 1000, 40000, 3},
        {"a burst, then quiet", 50, 20000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(7);
        Dedup d;
        std::map<uint64_t, Known> known; // by either key
        std::vector<std::unique_ptr<Outgoing>> pubs;
        std::vector<uint64_t> live_keys; // conn keys of those in progress
        std::vector<uint64_t> stuck;     // in progress until the end
        Time now{};
        uint32_t next_request = 1;

        // What the vantord before answered in its last seconds, filed by
        // pid key alone, in the order answered, before any traffic.
        std::vector<int> ages;
        for (int i = 0; i < 300; i++)
            ages.push_back(static_cast<int>(rng() % 4000));
        std::sort(ages.begin(), ages.end(), std::greater<int>());
        for (int i = 0; i < 300; i++) {
            uint32_t pid = 1 + static_cast<uint32_t>(rng() % c.pids);
            uint64_t by_pid = Dedup::pid_key(
                pid % 2, pid, 0x80000000u | static_cast<uint32_t>(i));
            Known k;
            k.answer = rng() % 4;
            k.at = now - milliseconds(ages[static_cast<size_t>(i)]);
            k.digest = rng();
            k.recalled = true;
            d.recall(by_pid, k.digest, kAnswers[k.answer], k.at);
            known[by_pid] = k;
        }

        auto check = [&](uint64_t key, const Known &k) {
            std::optional<Dedup::Entry> e = d.find(key);
            bool young = k.live != nullptr || now - k.at <= Dedup::kRetention;
            if (young) {
                ASSERT_TRUE(e.has_value()) << "key " << key;
            }
            if (!e)
                return;
            EXPECT_EQ(e->live, k.live);
            EXPECT_EQ(e->digest, k.digest);
            if (k.live == nullptr) {
                EXPECT_TRUE(same_answer(e->answer, kAnswers[k.answer]));
            }
        };

        for (int step = 0; step < c.steps; step++) {
            now += milliseconds(c.ms_per_step);
            auto what = rng() % 10;
            if (what < 5 || live_keys.empty()) {
                // A new request: sometimes without a pid key of its own.
                uint32_t request = next_request++;
                uint64_t conn = 1 + rng() % 20;
                uint32_t pid = 1 + static_cast<uint32_t>(rng() % c.pids);
                uint64_t by_conn = Dedup::conn_key(conn, request);
                uint64_t by_pid =
                    rng() % 8 == 0 ? 0 : Dedup::pid_key(pid % 2, pid, request);
                pubs.push_back(std::make_unique<Outgoing>());
                Known k;
                k.live = pubs.back().get();
                k.digest = rng();
                d.begin(by_conn, by_pid, k.live, k.digest);
                k.other = by_pid;
                known[by_conn] = k;
                if (by_pid != 0) {
                    k.other = by_conn;
                    known[by_pid] = k;
                }
                // A few stay in progress for long (the broker sits on
                // them): answered ones pile up behind them.
                if (rng() % 500 == 0)
                    stuck.push_back(by_conn);
                else
                    live_keys.push_back(by_conn);
            } else {
                // One in progress ends: answered, or (rarely) forgotten.
                size_t i = rng() % live_keys.size();
                // Mostly the oldest, as the outbox answers.
                if (rng() % 4 != 0)
                    i = 0;
                uint64_t by_conn = live_keys[i];
                live_keys.erase(live_keys.begin() + static_cast<long>(i));
                Known &k = known[by_conn];
                uint64_t by_pid = k.other;
                if (rng() % 20 == 0) {
                    d.forget(by_conn);
                    known.erase(by_conn);
                    if (by_pid != 0)
                        known.erase(by_pid);
                } else {
                    size_t a = rng() % (sizeof kAnswers / sizeof kAnswers[0]);
                    // Either key finds it.
                    d.finish(by_pid != 0 && rng() % 2 ? by_pid : by_conn,
                             kAnswers[a], now);
                    for (uint64_t key : {by_conn, by_pid}) {
                        if (key == 0)
                            continue;
                        known[key].live = nullptr;
                        known[key].answer = a;
                        known[key].at = now;
                    }
                }
            }
            if (step % 97 == 0)
                d.expire(now);
            if (step % 1009 == 0) {
                for (const auto &kv : known)
                    ASSERT_NO_FATAL_FAILURE(check(kv.first, kv.second));
            }
        }
        for (const auto &kv : known)
            ASSERT_NO_FATAL_FAILURE(check(kv.first, kv.second));
        size_t filed = 0;
        for (const auto &kv : known)
            filed += (kv.first >> 63) != 0 || kv.second.recalled;
        EXPECT_LE(d.size(), filed);

        // Everything answered, then long enough: nothing is left.
        EXPECT_FALSE(stuck.empty());
        for (const std::vector<uint64_t> *keys : {&live_keys, &stuck})
            for (uint64_t by_conn : *keys)
                d.finish(by_conn, kAnswers[0], now);
        now += Dedup::kRetention + milliseconds(1);
        d.expire(now);
        EXPECT_TRUE(d.empty());
        for (const auto &kv : known)
            EXPECT_FALSE(d.find(kv.first).has_value());
    }
}

} // namespace
} // namespace vantord
