// The outbox with a real SQLite store in a temporary directory, driven
// through a stand-in session and fake clocks: what is stored and when it
// is answered, the order of delivery, what a session's end, a restart of
// the process, a full store and old age do to stored publications.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fake_session.h"
#include "harness.h"
#include "log.h"
#include "loop.h"
#include "outbox.h"
#include "publication.h"
#include "store.h"
#include "wire.h"

using namespace vantord;
namespace wire = vantor::wire;

namespace
{

int64_t g_wall_ms = 1'700'000'000'000;
int64_t fake_wall()
{
    return g_wall_ms;
}

// One process's worth of outbox on the store file: a test makes a second
// one on the same file to play a restart.
struct Process {
    Process(const std::string &path, const StoreLimits &limits, Time *now)
        : loop([now] { return *now; })
    {
        std::string why;
        store = Store::open(path, &why);
        EXPECT_NE(store, nullptr) << why;
        outbox = std::make_unique<Outbox>(loop, OutboxLimits(), answers);
        session = std::make_unique<FakeSession>(*outbox);
        outbox->bind(*session);
        outbox->set_wall_clock(fake_wall);
        if (store != nullptr)
            outbox->use_store(*store, limits);
    }
    ~Process()
    {
        EXPECT_EQ(answers.inside_submit, 0u);
        if (outbox != nullptr) {
            EXPECT_EQ(outbox->check(), "");
        }
        session.reset();
        outbox.reset();
    }

    Loop loop;
    Recorder answers;
    std::unique_ptr<Store> store;
    std::unique_ptr<Outbox> outbox;
    std::unique_ptr<FakeSession> session;
};

class StoreOutboxTest : public ::testing::Test
{
  protected:
    StoreOutboxTest()
    {
        char tmpl[] = "/tmp/vantord-store-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/outbox.db";
        g_wall_ms = 1'700'000'000'000;
    }
    ~StoreOutboxTest() override
    {
        p_.reset();
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    Process &start(const StoreLimits &limits = StoreLimits())
    {
        p_.reset();
        p_ = std::make_unique<Process>(path_, limits, &now_);
        return *p_;
    }

    bool submit(uint64_t tag, int qos, const std::string &topic,
                Answer *refusal = nullptr,
                const std::string &payload = "payload", uint64_t resend_key = 0,
                const std::string &props = std::string())
    {
        auto pub = std::make_unique<Outgoing>();
        pub->keys[0] = tag;
        Publication data{topic.c_str(),  topic.size(), payload.data(),
                         payload.size(), qos,          false};
        data.props = props.data();
        data.props_len = props.size();
        data.resend_key = resend_key;
        data.digest = ~resend_key;
        Answer ignored = Answer::acknowledged(false);
        // As the request handler does: what submit answered is delivered
        // once it has returned.
        p_->answers.in_submit = true;
        bool taken = p_->outbox->submit(
            std::move(pub), data, refusal != nullptr ? refusal : &ignored);
        p_->answers.in_submit = false;
        p_->outbox->deliver();
        return taken;
    }

    // store-max-bytes for a store on a new file that takes rows of the
    // given payloads (topic "t/N") and then has room for `room` pages
    // more, half a page to spare: measured on a file of its own, as the
    // files' bound counts them (every page, and the log at its most).
    uint64_t bound_for(const std::vector<size_t> &payloads, uint64_t room)
    {
        std::string scratch = dir_ + "/scratch" + std::to_string(files_++);
        std::string why;
        std::unique_ptr<Store> s = Store::open(scratch, &why);
        EXPECT_NE(s, nullptr) << why;
        s->set_bound(200 * 1024); // as small as the bounds measured
        for (size_t n : payloads) {
            std::string payload(n, 'p');
            RowFields f;
            f.qos = 1;
            f.topic = "t/N";
            f.topic_len = 3;
            f.payload = payload.data();
            f.payload_len = payload.size();
            int64_t id = 0;
            EXPECT_TRUE(s->add(f, &id, &why)) << why;
            EXPECT_TRUE(s->commit(&why)) << why;
        }
        return s->database_bytes() + s->log_allowance() + room * 4096 + 2048;
    }
    // A new store file for the next start().
    void new_file()
    {
        path_ = dir_ + "/outbox" + std::to_string(files_++) + ".db";
    }

    // The end of a loop turn: where the store commits.
    void end_turn()
    {
        p_->loop.turn(milliseconds(0));
    }

    const Answer *answer_of(uint64_t tag) const
    {
        const Answer *found = nullptr;
        for (const Got &g : p_->answers.got) {
            if (g.tag == tag) {
                EXPECT_EQ(found, nullptr) << "answered twice: " << tag;
                found = &g.answer;
            }
        }
        return found;
    }

    std::vector<std::string> sent_topics() const
    {
        std::vector<std::string> t;
        for (const FakeSession::Sent &s : p_->session->sent)
            t.push_back(s.topic);
        return t;
    }

    // Confirms everything sent and not yet confirmed, in order, then ends
    // the turn; returns how many.
    size_t confirm_all(size_t *from)
    {
        size_t n = 0;
        while (*from < p_->session->sent.size()) {
            p_->session->confirm(p_->session->sent[(*from)++].mid);
            n++;
        }
        end_turn();
        return n;
    }

    int64_t rows_in_file() const
    {
        sqlite3 *db = nullptr;
        int64_t n = -1;
        // Another connection: what is durable, not what one transaction
        // sees. The exclusive lock of a running store keeps it out, so
        // this is for after a Process is gone.
        if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM outbox", -1, &st,
                                   nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return n;
    }

    std::string dir_, path_;
    int files_ = 0;
    Time now_{std::chrono::hours(1)};
    std::unique_ptr<Process> p_;
};

bool stored_ack(const Answer *a)
{
    return a != nullptr && !a->is_error && a->ack && a->stored;
}
bool confirmed_ack(const Answer *a)
{
    return a != nullptr && !a->is_error && a->ack && !a->stored;
}

TEST_F(StoreOutboxTest,
       WhileDownItStoresAnswersAfterTheCommitAndDeliversInOrder)
{
    start();
    for (uint64_t i = 1; i <= 5; i++)
        ASSERT_TRUE(submit(i, 1, "t/" + std::to_string(i)));
    EXPECT_EQ(answer_of(1), nullptr) << "answered before it was durable";
    end_turn();
    for (uint64_t i = 1; i <= 5; i++)
        EXPECT_TRUE(stored_ack(answer_of(i))) << i;
    EXPECT_EQ(p_->outbox->store_now().messages, 5u);
    EXPECT_TRUE(p_->outbox->takes_offline());
    // qos 0 is not stored by default: refused as before.
    Answer refusal = Answer::acknowledged(true);
    EXPECT_FALSE(submit(9, 0, "q0", &refusal));
    EXPECT_EQ(refusal.code, wire::kErrNotConnected);

    // Up with a window of 2: stored ones go first, two at a time, and a
    // new one waits behind them (stored too) instead of overtaking.
    p_->session->go_up(2);
    EXPECT_EQ(sent_topics(), (std::vector<std::string>{"t/1", "t/2"}));
    ASSERT_TRUE(submit(6, 1, "t/6"));
    end_turn();
    EXPECT_TRUE(stored_ack(answer_of(6)));
    size_t from = 0;
    for (int i = 0; i < 10 && from < 6; i++)
        confirm_all(&from);
    EXPECT_EQ(sent_topics(), (std::vector<std::string>{"t/1", "t/2", "t/3",
                                                       "t/4", "t/5", "t/6"}));
    StoreNow s = p_->outbox->store_now();
    EXPECT_EQ(s.messages, 0u);
    EXPECT_EQ(s.delivered, 6u);
    EXPECT_EQ(s.redelivered, 0u);

    // With the store empty and room in the window, straight out and
    // answered as confirmed, as without a store.
    ASSERT_TRUE(submit(7, 1, "t/7"));
    end_turn();
    EXPECT_EQ(answer_of(7), nullptr);
    confirm_all(&from);
    EXPECT_TRUE(confirmed_ack(answer_of(7)));
    p_.reset();
    EXPECT_EQ(rows_in_file(), 0);
}

TEST_F(StoreOutboxTest, AFullWindowStoresAndTheStoredOnesFollowInOrder)
{
    start();
    p_->session->go_up(2);
    for (uint64_t i = 1; i <= 4; i++)
        ASSERT_TRUE(submit(i, 1, "t/" + std::to_string(i)));
    end_turn();
    EXPECT_EQ(answer_of(1), nullptr) << "in the window: waits for the broker";
    EXPECT_TRUE(stored_ack(answer_of(3)));
    EXPECT_TRUE(stored_ack(answer_of(4)));
    size_t from = 0;
    for (int i = 0; i < 5; i++)
        confirm_all(&from);
    EXPECT_TRUE(confirmed_ack(answer_of(1)));
    EXPECT_EQ(sent_topics(),
              (std::vector<std::string>{"t/1", "t/2", "t/3", "t/4"}));
    EXPECT_EQ(p_->outbox->store_now().messages, 0u);
}

// A session that ends leaves the stored rows in place: the next one sends
// them again from the first unconfirmed, and a restarted process too,
// counting those that may have been delivered already.
TEST_F(StoreOutboxTest, SessionEndsAndRestartsDeliverEveryRowAgainInOrder)
{
    start();
    for (uint64_t i = 1; i <= 4; i++)
        ASSERT_TRUE(submit(i, 2, "t/" + std::to_string(i)));
    end_turn();
    p_->session->go_up(10);
    ASSERT_EQ(p_->session->sent.size(), 4u);
    p_->session->confirm(p_->session->sent[0].mid);
    end_turn();
    // The connection goes before t/2..t/4 are confirmed.
    p_->session->down();
    end_turn();
    p_->session->go_up(10);
    EXPECT_EQ(sent_topics(),
              (std::vector<std::string>{"t/1", "t/2", "t/3", "t/4", "t/2",
                                        "t/3", "t/4"}));
    EXPECT_EQ(p_->outbox->store_now().redelivered, 3u);
    p_->session->confirm(p_->session->sent[4].mid);
    end_turn();

    // The process dies here (no clean end): a new one on the same file.
    start();
    EXPECT_EQ(p_->outbox->store_now().messages, 2u);
    p_->session->go_up(10);
    EXPECT_EQ(sent_topics(), (std::vector<std::string>{"t/3", "t/4"}));
    EXPECT_EQ(p_->outbox->store_now().redelivered, 2u)
        << "both were with the broker before";
    size_t from = 0;
    confirm_all(&from);
    EXPECT_EQ(p_->outbox->store_now().messages, 0u);
}

// With a drain rate the stored rows go out at it: no faster, and with a
// loop on time no slower. What comes meanwhile is stored behind them, a
// new session does not start with a burst, and once the store is empty
// nothing is paced.
TEST_F(StoreOutboxTest, ADrainRatePacesTheStoredRowsAcrossSessionsInOrder)
{
    StoreLimits limits;
    limits.drain_rate = 100; // one each 10 ms
    start(limits);
    std::vector<std::string> want;
    for (uint64_t i = 1; i <= 12; i++) {
        want.push_back("t/" + std::to_string(i));
        ASSERT_TRUE(submit(i, 1, want.back()));
    }
    want.push_back("live/1");
    want.push_back("live/2");
    end_turn();
    p_->session->go_up(50);
    size_t from = 0;
    confirm_all(&from);
    EXPECT_EQ(p_->session->sent.size(), 1u) << "a burst at the start";
    for (int ms = 1; ms <= 200; ms++) {
        now_ += milliseconds(1);
        if (ms == 35) {
            // Behind the stored ones, at their pace.
            ASSERT_TRUE(submit(101, 1, "live/1"));
        }
        if (ms == 62) {
            // t/1..t/7 went by 60; t/8 is due at 70 in the next session too.
            p_->session->down();
            end_turn();
            p_->session->go_up(50);
        }
        if (ms == 121) {
            // The store is empty: sent at once, not at 130.
            ASSERT_TRUE(submit(102, 1, "live/2"));
        }
        confirm_all(&from);
        size_t want_sent =
            std::min<size_t>(size_t(ms / 10) + 1, 13) + (ms >= 121 ? 1 : 0);
        ASSERT_EQ(p_->session->sent.size(), want_sent) << "at " << ms << " ms";
    }
    EXPECT_EQ(sent_topics(), want);
    EXPECT_TRUE(stored_ack(answer_of(101)));
    EXPECT_TRUE(confirmed_ack(answer_of(102)));
    StoreNow s = p_->outbox->store_now();
    EXPECT_EQ(s.messages, 0u);
    EXPECT_EQ(s.delivered, 13u);
}

// What a session sent and the broker had not confirmed when it ended is
// stored instead of answered as lost, with its payload, in the order the
// publications were accepted across the store: after an older row sent in
// the same session, before a newer row stored while the window was full.
// One answered already (overdue) keeps its answer and is not stored.
TEST_F(StoreOutboxTest, ASessionsUnconfirmedAreKeptInOrderAndSentFirst)
{
    start();
    ASSERT_TRUE(submit(10, 1, "t/0", nullptr, "p0"));
    end_turn();
    p_->session->go_up(3);
    ASSERT_EQ(sent_topics(), (std::vector<std::string>{"t/0"}));
    ASSERT_TRUE(submit(1, 1, "t/1", nullptr, "p1"));
    ASSERT_TRUE(submit(2, 2, "t/2", nullptr, "p2"));
    ASSERT_TRUE(submit(3, 1, "t/3", nullptr, "p3")); // the window is full
    end_turn();
    EXPECT_TRUE(stored_ack(answer_of(3)));
    EXPECT_EQ(answer_of(1), nullptr);

    // t/2, at qos 2, went through the store before it was sent.
    EXPECT_TRUE(stored_ack(answer_of(2)));
    p_->session->down();
    EXPECT_EQ(answer_of(1), nullptr) << "answered before it was durable";
    EXPECT_EQ(p_->outbox->count(Outgoing::State::storing), 1u);
    end_turn();
    EXPECT_TRUE(stored_ack(answer_of(1)));
    EXPECT_TRUE(stored_ack(answer_of(2)));
    EXPECT_EQ(p_->outbox->store_now().messages, 4u);

    // What the file holds, read by a restarted process: every payload, in
    // order of acceptance, the kept ones marked as sent before.
    start();
    std::vector<StoredRow> rows;
    std::string why;
    ASSERT_TRUE(p_->store->load(0, 10, &rows, &why)) << why;
    ASSERT_EQ(rows.size(), 4u);
    const char *want[][2] = {
        {"t/0", "p0"}, {"t/1", "p1"}, {"t/2", "p2"}, {"t/3", "p3"}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(rows[i].topic, want[i][0]);
        EXPECT_EQ(rows[i].payload, want[i][1]);
        EXPECT_TRUE(rows[i].sent) << i;
    }
    EXPECT_EQ(rows[2].qos, 2);

    p_->session->go_up(10);
    EXPECT_EQ(sent_topics(),
              (std::vector<std::string>{"t/0", "t/1", "t/2", "t/3"}));
    size_t from = 0;
    confirm_all(&from);
    StoreNow st = p_->outbox->store_now();
    EXPECT_EQ(st.messages, 0u);
    EXPECT_EQ(st.delivered, 4u);
    EXPECT_EQ(st.redelivered, 4u) << "t/3 was read back, so marked, too";

    // Answered at its deadline, then the session ends: its answer stands.
    ASSERT_TRUE(submit(4, 1, "t/4"));
    now_ += milliseconds(2600);
    end_turn();
    ASSERT_NE(answer_of(4), nullptr);
    EXPECT_EQ(answer_of(4)->outcome, Outcome::unconfirmed);
    p_->session->down();
    end_turn();
    EXPECT_EQ(p_->outbox->store_now().messages, 0u);
    EXPECT_EQ(p_->answers.got.size(), 1u);

    // Kept only within store-max-bytes: past it, answered as lost.
    const std::string page(4000, 'p'); // a row of a page
    StoreLimits limits;
    limits.max_bytes = bound_for({}, 1);
    new_file();
    start(limits);
    p_->session->go_up(5);
    ASSERT_TRUE(submit(5, 1, "t/5", nullptr, page));
    ASSERT_TRUE(submit(6, 1, "t/6", nullptr, page));
    p_->session->down();
    end_turn();
    EXPECT_TRUE(stored_ack(answer_of(5)));
    ASSERT_NE(answer_of(6), nullptr);
    EXPECT_EQ(answer_of(6)->outcome, Outcome::lost);
    EXPECT_EQ(p_->outbox->store_now().bytes, 4003u);
}

std::vector<ResendKey> keys_in(Store &store)
{
    std::vector<ResendKey> keys;
    std::string why;
    EXPECT_TRUE(store.keys(0, &keys, &why)) << why;
    return keys;
}

// Connected or not, a qos 2 publication goes into the store with the
// request it came by before it is sent, and is sent once answered. Its key
// moves with its row when a session's unconfirmed are kept before it, says
// confirmed once the row is delivered, outlives a restart, and goes once
// its time is up.
TEST_F(StoreOutboxTest, AQos2RowKeepsItsRequestUntilItsTimeIsUp)
{
    const uint64_t k2 = 0x1234'80000002, k3 = 0x1234'80000003;
    start();
    p_->session->go_up(10);
    ASSERT_TRUE(submit(1, 1, "t/1", nullptr, "p1", 0x1234'80000001));
    ASSERT_TRUE(submit(2, 2, "t/2", nullptr, "p2", k2));
    EXPECT_EQ(sent_topics(), (std::vector<std::string>{"t/1"}))
        << "a qos 2 one sent before it was stored";
    end_turn();
    EXPECT_TRUE(stored_ack(answer_of(2)));
    EXPECT_EQ(answer_of(1), nullptr);
    EXPECT_EQ(sent_topics(), (std::vector<std::string>{"t/1", "t/2"}));
    int64_t accepted = g_wall_ms;

    // t/1 is kept, in the row before t/2's.
    p_->session->down();
    end_turn();
    EXPECT_TRUE(stored_ack(answer_of(1)));
    std::vector<ResendKey> keys = keys_in(*p_->store);
    ASSERT_EQ(keys.size(), 1u) << "a key for qos 2 alone";
    EXPECT_EQ(keys[0].peer_key, k2);
    EXPECT_EQ(keys[0].digest, ~k2);
    EXPECT_EQ(keys[0].accepted_ms, accepted);
    EXPECT_FALSE(keys[0].confirmed);

    p_->session->go_up(10);
    ASSERT_EQ(sent_topics(),
              (std::vector<std::string>{"t/1", "t/2", "t/1", "t/2"}));
    p_->session->confirm(p_->session->sent[2].mid);
    end_turn();
    EXPECT_FALSE(keys_in(*p_->store)[0].confirmed) << "t/1's delivery";
    p_->session->confirm(p_->session->sent[3].mid);
    end_turn();
    EXPECT_EQ(p_->outbox->store_now().messages, 0u);

    start();
    keys = keys_in(*p_->store);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys[0].confirmed) << "t/2's delivery, in its moved row";

    // Its time up, the next key written takes it away.
    g_wall_ms += 5001;
    p_->session->go_up(10);
    ASSERT_TRUE(submit(3, 2, "t/3", nullptr, "p3", k3));
    end_turn();
    keys = keys_in(*p_->store);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].peer_key, k3);
}

// Rows moved up to make room for a session's unconfirmed ones take ids
// no row had: once they are gone, the next row's id is a new one still,
// and the key of a qos 2 row delivered under the old one is not replaced.
TEST_F(StoreOutboxTest, ARowsIdIsNeverGivenTwiceAfterRowsMoved)
{
    const uint64_t ka = 0x1234'8000000a, kb = 0x1234'8000000b;
    start();
    p_->session->go_up(10);
    ASSERT_TRUE(submit(1, 1, "live"));
    ASSERT_TRUE(submit(2, 2, "a", nullptr, "pa", ka));
    end_turn();
    end_turn();
    ASSERT_EQ(sent_topics(), (std::vector<std::string>{"live", "a"}));
    p_->session->down(); // live is kept in row 1, a moves to row 2
    end_turn();
    p_->session->go_up(10);
    size_t from = 2;
    EXPECT_EQ(confirm_all(&from), 2u);
    ASSERT_EQ(p_->outbox->store_now().messages, 0u);

    ASSERT_TRUE(submit(3, 2, "b", nullptr, "pb", kb));
    end_turn();
    std::vector<ResendKey> keys = keys_in(*p_->store);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].peer_key, ka);
    EXPECT_TRUE(keys[0].confirmed);
    EXPECT_EQ(keys[1].peer_key, kb);
}

// A renewal with a store: stored rows in flight hold the restart back,
// what comes meanwhile (qos 2 through the store, answered and held until
// its answer is written) goes in the next session, in order, once each.
TEST_F(StoreOutboxTest, ARenewalWithRowsInFlightAndHeldLosesNone)
{
    start();
    ASSERT_TRUE(submit(1, 1, "s/1"));
    end_turn();
    p_->session->go_up(10);
    ASSERT_EQ(sent_topics(), (std::vector<std::string>{"s/1"}));
    p_->outbox->renew_session("new files");
    ASSERT_TRUE(submit(2, 2, "q/2", nullptr, "p", 0x1234'80000002));
    ASSERT_TRUE(submit(3, 1, "l/3"));
    p_->session->confirm(p_->session->sent[0].mid);
    EXPECT_EQ(p_->session->restarts.size(), 1u);
    ASSERT_TRUE(submit(4, 1, "l/4"));
    end_turn();
    end_turn();
    EXPECT_EQ(p_->outbox->check(), "");
    p_->session->go_up(10);
    end_turn();
    EXPECT_EQ(sent_topics(),
              (std::vector<std::string>{"s/1", "q/2", "l/3", "l/4"}));
    size_t from = 1;
    EXPECT_EQ(confirm_all(&from), 3u);
    for (uint64_t tag = 1; tag <= 4; tag++)
        EXPECT_NE(answer_of(tag), nullptr) << tag;
    EXPECT_EQ(p_->outbox->store_now().messages, 0u);
    EXPECT_TRUE(keys_in(*p_->store).at(0).confirmed);
}

// Past kMaxUids users, the rest share the last place: a row counted
// there stays there when places come free, and goes from there, so that
// no user's counts wrap below zero or stay behind.
TEST_F(StoreOutboxTest, ARowOfAUserPastTheTableGoesFromTheLastPlace)
{
    start();
    p_->session->go_up(2 * Outbox::kMaxUids);
    auto submit_as = [&](uint32_t uid, int qos) {
        auto pub = std::make_unique<Outgoing>();
        pub->keys[0] = uid;
        Publication data{"t", 1, "p", 1, qos, false};
        data.uid = uid;
        Answer refusal = Answer::acknowledged(false);
        bool taken = p_->outbox->submit(std::move(pub), data, &refusal);
        p_->outbox->deliver();
        return taken;
    };
    // Every place held by a live one in flight, then a qos 2 row of one
    // user more, counted in the last place.
    for (uint32_t uid = 1; uid <= Outbox::kMaxUids; uid++)
        ASSERT_TRUE(submit_as(uid, 1));
    ASSERT_TRUE(submit_as(5000, 2));
    ASSERT_EQ(p_->outbox->uses().size(), Outbox::kMaxUids);
    // The places come free; the row is read back, sent and delivered.
    size_t from = 0;
    confirm_all(&from);
    end_turn();
    confirm_all(&from);
    ASSERT_EQ(p_->session->sent.size(), Outbox::kMaxUids + 1);
    EXPECT_EQ(p_->outbox->store_now().messages, 0u);
    for (const UidUse &u : p_->outbox->uses())
        ASSERT_EQ(u.store_messages, 0u) << u.uid;
    EXPECT_EQ(p_->outbox->check(), "");
}

TEST_F(StoreOutboxTest, AFullStoreRefusesOrDropsTheOldestWithATrace)
{
    const std::string page(4000, 'p'); // a row of a page
    StoreLimits limits;
    limits.max_bytes = bound_for({4000, 4000, 4000}, 0); // three of them
    start(limits);
    for (uint64_t i = 1; i <= 3; i++)
        ASSERT_TRUE(submit(i, 1, "t/" + std::to_string(i), nullptr, page));
    end_turn();
    EXPECT_FALSE(p_->outbox->takes_offline());
    Answer refusal = Answer::acknowledged(true);
    EXPECT_FALSE(submit(4, 1, "t/4", &refusal, page));
    EXPECT_TRUE(refusal.is_error);
    EXPECT_EQ(refusal.code, wire::kErrUnconfirmed);
    EXPECT_EQ(refusal.outcome, Outcome::store_full);
    EXPECT_NE(std::string(refusal.text).find("nothing was published"),
              std::string::npos);

    limits.drop_oldest = true;
    start(limits);
    ASSERT_TRUE(submit(4, 1, "t/4", nullptr, page));
    ASSERT_TRUE(submit(5, 1, "t/5", nullptr, page));
    end_turn();
    EXPECT_TRUE(stored_ack(answer_of(5)));
    StoreNow s = p_->outbox->store_now();
    EXPECT_EQ(s.dropped, 2u);
    EXPECT_EQ(s.messages, 3u);
    p_->session->go_up(10);
    EXPECT_EQ(sent_topics(), (std::vector<std::string>{"t/3", "t/4", "t/5"}));

    // One larger than the whole store is refused even when dropping.
    Answer big = Answer::acknowledged(true);
    p_->session->down();
    EXPECT_FALSE(submit(6, 1, "t/6", &big, std::string(limits.max_bytes, 'x')));
    EXPECT_EQ(big.outcome, Outcome::store_full);
}

// The log's lines while one lives.
struct LogLines {
    LogLines()
    {
        log_set_sink(
            [](Level, const char *text, void *arg) {
                static_cast<LogLines *>(arg)->lines.push_back(text);
            },
            this);
    }
    ~LogLines()
    {
        log_set_sink(nullptr, nullptr);
    }
    std::vector<std::string> with(const std::string &part) const
    {
        std::vector<std::string> found;
        for (const std::string &l : lines) {
            if (l.find(part) != std::string::npos)
                found.push_back(l);
        }
        return found;
    }
    std::vector<std::string> lines;
};

// A store with a little room left is not "accepting" once it refused one
// that does not fit, until that size fits again; refusals and drops are
// logged once per 10 s with a count, not once each.
TEST_F(StoreOutboxTest, AStoreThatRefusedSaysSoUntilRoomComesBack)
{
    LogLines log;
    // Rows of two pages (one of them overflow) and three, and room for two
    // pages past three of the first.
    const std::string two(8000, 'p'), three(12000, 'p');
    StoreLimits limits;
    limits.max_bytes = bound_for({8000, 8000, 8000}, 2);
    start(limits);
    for (uint64_t i = 1; i <= 3; i++)
        ASSERT_TRUE(submit(i, 1, "t/" + std::to_string(i), nullptr, two));
    end_turn();
    EXPECT_TRUE(p_->outbox->takes_offline());
    EXPECT_FALSE(p_->outbox->store_now().full);

    for (uint64_t i = 10; i < 60; i++)
        EXPECT_FALSE(submit(i, 1, "t/x", nullptr, three));
    end_turn();
    EXPECT_FALSE(p_->outbox->takes_offline());
    EXPECT_TRUE(p_->outbox->refusing());
    EXPECT_TRUE(p_->outbox->store_now().full);
    std::vector<std::string> refused = log.with("store full: refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("refused 1 publications (12003 bytes)"),
              std::string::npos)
        << refused[0];
    EXPECT_NE(refused[0].find("holds 24009 bytes of topics and payloads"),
              std::string::npos)
        << refused[0];
    EXPECT_NE(refused[0].find(" bytes of store-max-bytes " +
                              std::to_string(limits.max_bytes)),
              std::string::npos)
        << refused[0];
    // A smaller one still fits, and the store still refuses the size
    // it refused.
    EXPECT_TRUE(submit(60, 1, "t", nullptr, "ab"));
    end_turn();
    EXPECT_TRUE(p_->outbox->refusing());

    now_ += std::chrono::seconds(10);
    EXPECT_FALSE(submit(61, 1, "t/x", nullptr, three));
    refused = log.with("store full: refused");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_NE(refused[1].find("refused 50 publications (600150 bytes)"),
              std::string::npos)
        << refused[1];

    // The broker confirms one: room for the refused size again.
    p_->session->go_up(1);
    p_->session->confirm(p_->session->sent.at(0).mid);
    end_turn();
    EXPECT_FALSE(p_->outbox->refusing());
    EXPECT_TRUE(p_->outbox->takes_offline());
    EXPECT_FALSE(p_->outbox->store_now().full);
    EXPECT_EQ(log.with("store: room again").size(), 1u);
    p_->session->down();

    // drop-oldest: one line for a burst of drops, the next 10 s on with
    // the count since.
    limits.max_bytes = bound_for({4000, 4000, 4000}, 0);
    limits.drop_oldest = true;
    new_file();
    start(limits);
    const std::string page(4000, 'p');
    for (uint64_t i = 100; i < 150; i++) {
        ASSERT_TRUE(submit(i, 1, "t/d", nullptr, page));
        end_turn();
    }
    uint64_t dropped = p_->outbox->store_now().dropped;
    EXPECT_GE(dropped, 40u);
    std::vector<std::string> drops = log.with("dropped the");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_NE(drops[0].find("dropped the 1 oldest"), std::string::npos)
        << drops[0];
    now_ += std::chrono::seconds(10);
    ASSERT_TRUE(submit(150, 1, "t/d", nullptr, page));
    end_turn();
    drops = log.with("dropped the");
    ASSERT_EQ(drops.size(), 2u);
    EXPECT_NE(
        drops[1].find("dropped the " + std::to_string(dropped) + " oldest"),
        std::string::npos)
        << drops[1];
    EXPECT_TRUE(p_->outbox->takes_offline());
    EXPECT_FALSE(p_->outbox->store_now().full);
}

TEST_F(StoreOutboxTest, OldRowsExpireUnsentAndTheRestCarryTheirRemainingTime)
{
    StoreLimits limits;
    limits.max_age_s = 60;
    start(limits);
    ASSERT_TRUE(submit(1, 1, "old"));
    end_turn();
    g_wall_ms += 50'000;
    ASSERT_TRUE(submit(2, 1, "young"));
    end_turn();
    g_wall_ms += 15'000; // old is 65 s old, young 15 s
    p_->session->go_up(10);
    ASSERT_EQ(sent_topics(), (std::vector<std::string>{"young"}));
    EXPECT_EQ(p_->session->sent[0].expiry_s, 45u);
    StoreNow s = p_->outbox->store_now();
    EXPECT_EQ(s.expired, 1u);
    EXPECT_EQ(s.messages, 1u);
}

// A stored one's own message expiry counts down with its time in the
// store, as store-max-age's does; the shorter of the two is sent, and
// one whose expiry passed is not sent and counted as expired. Its
// properties go to the session as they were stored, and count in the
// store's bytes.
TEST_F(StoreOutboxTest, AStoredOnesOwnExpiryCountsDownToo)
{
    struct Case {
        const char *name;
        uint32_t own_s, max_age_s, stored_s;
        bool sent;
        uint32_t want_s; // the expiry sent
    };
    const Case cases[] = {
        {"its own, counted down", 100, 0, 30, true, 70},
        {"store-max-age's is shorter", 100, 60, 30, true, 30},
        {"its own is shorter", 40, 60, 30, true, 10},
        {"a part of a second left is a second", 40, 0, 39, true, 1},
        {"its own passed", 100, 0, 100, false, 0},
        {"its own passed before store-max-age", 20, 60, 30, false, 0},
        {"none, only other properties", 0, 0, 30, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt::Props props;
        props.expiry_s = c.own_s;
        props.user = {{"serial", "M-7"}};
        vt::Bytes body = vt::pubmsg("t/e", {'p'}, 1, props);
        std::vector<uint32_t> aligned(body.size() / 4 + 1);
        std::memcpy(aligned.data(), body.data(), body.size());
        Publication data;
        std::string encoded;
        ASSERT_EQ(publication_read(aligned.data(), body.size(), 1024, &data,
                                   &encoded),
                  nullptr);
        ASSERT_NE(data.props_len, 0u);

        StoreLimits limits;
        limits.max_age_s = c.max_age_s;
        start(limits);
        auto pub = std::make_unique<Outgoing>();
        pub->keys[0] = 1;
        Answer refusal = Answer::acknowledged(false);
        ASSERT_TRUE(p_->outbox->submit(std::move(pub), data, &refusal));
        end_turn();
        ASSERT_TRUE(stored_ack(answer_of(1)));
        EXPECT_EQ(p_->outbox->store_now().bytes, 3 + 1 + encoded.size());
        g_wall_ms += int64_t{c.stored_s} * 1000 + (c.stored_s == 39 ? 500 : 0);
        p_->session->go_up(10);
        if (c.sent) {
            ASSERT_EQ(p_->session->sent.size(), 1u);
            EXPECT_EQ(p_->session->sent[0].expiry_s, c.want_s);
            EXPECT_EQ(p_->session->sent[0].props, encoded);
            p_->session->confirm(p_->session->sent[0].mid);
        } else {
            EXPECT_TRUE(p_->session->sent.empty());
            EXPECT_EQ(p_->outbox->store_now().expired, 1u);
        }
        end_turn();
        EXPECT_EQ(p_->outbox->store_now().messages, 0u);
    }
}

// Rows the broker confirmed while the disk is full (another process
// filled it) and whose removal it refused: delivered, never sent again in
// a later session, and removed once the disk has room again.
TEST_F(StoreOutboxTest, RemovalsAFullDiskRefusedAreMadeOnceItHasRoom)
{
    std::string small = dir_ + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    if (mount("vantor-small", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: "
                     << std::strerror(errno);
    path_ = small + "/outbox.db";
    start();
    // Few enough that the log is not checkpointed: removing them needs
    // log frames past its end.
    for (uint64_t i = 1; i <= 10; i++)
        ASSERT_TRUE(submit(i, 1, "t/" + std::to_string(i), nullptr,
                           std::string(1000, 'p')));
    end_turn();
    p_->session->go_up(100);
    ASSERT_EQ(p_->session->sent.size(), 10u);

    std::string filler = small + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    size_t from = 0;
    confirm_all(&from);
    StoreNow st = p_->outbox->store_now();
    EXPECT_GE(st.errors, 1u) << "the disk took the removals";
    EXPECT_EQ(st.delivered, 10u);
    EXPECT_EQ(st.messages, 0u);

    p_->session->down();
    end_turn();
    p_->session->go_up(100);
    end_turn();
    EXPECT_EQ(p_->session->sent.size(), 10u) << "a delivered row sent again";

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    now_ += milliseconds(1100);
    end_turn();
    EXPECT_EQ(p_->outbox->store_now().errors, st.errors);
    p_.reset();
    EXPECT_EQ(rows_in_file(), 0);
    umount2(small.c_str(), MNT_DETACH);
}

// A small file system of its own for the store, which the test fills
// (as another process would) and frees again.
struct SmallDisk {
    explicit SmallDisk(const std::string &under) : dir(under + "/small")
    {
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
        if (mount("vantor-small", dir.c_str(), "tmpfs", 0, "size=1m") == 0)
            mounted = true;
        else
            why = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
    }
    void fill()
    {
        int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                        0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    void free()
    {
        ASSERT_EQ(::unlink((dir + "/filler").c_str()), 0);
    }
    std::string dir, why;
    bool mounted = false;
};

// Where a full disk meets a session's end, a requeue and the keys of qos
// 2 rows: the removals it refused are made on the rows they were meant
// for, counted once, and with what went with them.
TEST_F(StoreOutboxTest, RemovalsAFullDiskRefusedStayWithTheirRows)
{
    SmallDisk disk(dir_);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.why;
    path_ = disk.dir + "/outbox.db";
    const std::string payload(1000, 'p');

    // A live one sent at once, then qos 2 rows sent behind it; the first
    // four confirmed while the disk is full.
    start();
    p_->session->go_up(100);
    ASSERT_TRUE(submit(100, 1, "live", nullptr, payload));
    for (uint64_t i = 1; i <= 5; i++)
        ASSERT_TRUE(submit(i, 2, "r" + std::to_string(i), nullptr, payload,
                           0x1234'80000000 + i));
    end_turn();
    end_turn();
    ASSERT_EQ(p_->session->sent.size(), 6u);
    disk.fill();
    for (size_t i = 1; i <= 4; i++)
        p_->session->confirm(p_->session->sent[i].mid);
    end_turn();
    StoreNow st = p_->outbox->store_now();
    ASSERT_GE(st.errors, 1u) << "the disk took the removals";
    EXPECT_EQ(st.messages, 1u);

    // The session ends with the live one unconfirmed: kept ahead of the
    // rows, which move up, but the full disk undoes that again.
    p_->session->down();
    end_turn();
    ASSERT_NE(answer_of(100), nullptr);
    EXPECT_EQ(answer_of(100)->outcome, Outcome::lost);
    EXPECT_EQ(p_->outbox->check(), "");

    disk.free();
    now_ += milliseconds(1100);
    end_turn();
    size_t from = p_->session->sent.size();
    p_->session->go_up(100);
    end_turn();
    std::vector<std::string> again = sent_topics();
    again.erase(again.begin(), again.begin() + static_cast<long>(from));
    EXPECT_EQ(again, (std::vector<std::string>{"r5"}));
    EXPECT_EQ(p_->outbox->store_now().messages, 1u);

    // A resend to a later vantord hears the delivered ones confirmed.
    start();
    for (const ResendKey &k : keys_in(*p_->store))
        EXPECT_EQ(k.confirmed, k.peer_key != 0x1234'80000005) << k.peer_key;
    EXPECT_EQ(keys_in(*p_->store).size(), 5u);

    // A dead letter requeued while a removal waits for its retry: the
    // row delivered counts for nobody, its user included.
    p_->session->go_up(100);
    end_turn();
    p_->session->confirm(p_->session->sent.back().mid, 0x87);
    end_turn();
    ASSERT_EQ(p_->outbox->store_now().dead_letters, 1u);
    ASSERT_TRUE(submit(6, 1, "r6", nullptr, payload));
    ASSERT_TRUE(submit(7, 1, "r7", nullptr, payload));
    p_->session->down();
    end_turn();
    p_->session->go_up(100);
    end_turn();
    disk.fill();
    p_->session->confirm(p_->session->sent.back().mid);
    end_turn();
    ASSERT_GT(p_->outbox->store_now().errors, 0u);
    disk.free();
    std::string reply;
    ASSERT_TRUE(p_->outbox->dead_letter_command("requeue all", 11, &reply))
        << reply;
    EXPECT_EQ(p_->outbox->check(), "");
    EXPECT_EQ(p_->outbox->store_now().messages, 2u);
    ASSERT_FALSE(p_->outbox->uses().empty());
    EXPECT_EQ(p_->outbox->uses()[0].store_messages, 2u);
}

// The removals that wait for their retry are made first when a store
// full with drop-oldest makes room (a delivered row is not dropped, nor
// counted, a second time, and no row waiting to be sent is dropped in its
// place), and last on the way out (not sent again by the next vantord).
TEST_F(StoreOutboxTest, ARemovalThatWaitsIsMadeBeforeADropAndOnTheWayOut)
{
    SmallDisk disk(dir_);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.why;
    path_ = disk.dir + "/outbox.db";
    const std::string page(4000, 'p'); // a row of a page
    StoreLimits limits;
    limits.drop_oldest = true;
    limits.max_bytes = bound_for({4000, 4000, 4000}, 0);
    start(limits);
    // Small commits, then one that removes the three: it needs more of
    // the log's file than they took.
    for (uint64_t i = 1; i <= 3; i++) {
        ASSERT_TRUE(submit(i, 1, "r" + std::to_string(i), nullptr, page));
        end_turn();
    }
    p_->session->go_up(10);
    ASSERT_EQ(p_->session->sent.size(), 3u);
    disk.fill();
    size_t from = 0;
    confirm_all(&from);
    ASSERT_GT(p_->outbox->store_now().errors, 0u);
    EXPECT_EQ(p_->outbox->store_now().messages, 0u);
    p_->session->down();
    disk.free();

    ASSERT_TRUE(submit(4, 1, "r4", nullptr, page));
    end_turn();
    EXPECT_TRUE(stored_ack(answer_of(4)));
    EXPECT_EQ(p_->outbox->check(), "");
    StoreNow st = p_->outbox->store_now();
    EXPECT_EQ(st.dropped, 0u);
    EXPECT_EQ(st.delivered, 3u);
    EXPECT_EQ(st.messages, 1u);
    p_->session->go_up(10);
    end_turn();
    std::vector<std::string> want = {"r1", "r2", "r3", "r4"};
    EXPECT_EQ(sent_topics(), want);

    // Stopped before the retry: the removals are made on the way out.
    p_.reset();
    path_ = disk.dir + "/stopped.db";
    start(limits);
    for (uint64_t i = 1; i <= 3; i++) {
        ASSERT_TRUE(submit(i, 1, "r" + std::to_string(i), nullptr, page));
        end_turn();
    }
    p_->session->go_up(10);
    disk.fill();
    from = 0;
    confirm_all(&from);
    ASSERT_GT(p_->outbox->store_now().errors, 0u);
    disk.free();
    p_.reset();
    EXPECT_EQ(rows_in_file(), 0);
}

// The tables made with their first row (the dead letters', the keys')
// are undone with a commit the full disk refused, and made again with
// the next: the row stays until then, sent again, and nothing reads a
// table that is not there.
TEST_F(StoreOutboxTest, TablesMadeInACommitAFullDiskRefusedAreMadeAgain)
{
    SmallDisk disk(dir_);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.why;
    path_ = disk.dir + "/outbox.db";
    const std::string payload(1000, 'p');
    start();
    for (uint64_t i = 1; i <= 10; i++)
        ASSERT_TRUE(submit(i, 1, "no", nullptr, payload));
    end_turn();
    p_->session->go_up(100);
    ASSERT_EQ(p_->session->sent.size(), 10u);
    disk.fill();
    size_t from = 0;
    while (from < p_->session->sent.size())
        p_->session->confirm(p_->session->sent[from++].mid, 0x87);
    end_turn();
    StoreNow st = p_->outbox->store_now();
    ASSERT_GE(st.errors, 1u) << "the disk took the dead letters";
    EXPECT_EQ(st.dead_letters, 0u);
    EXPECT_EQ(st.messages, 10u);
    std::string reply;
    EXPECT_TRUE(p_->outbox->dead_letter_command("list", 4, &reply)) << reply;
    EXPECT_EQ(reply, "0 dead letters (0 bytes)\n");

    disk.free();
    now_ += milliseconds(1100);
    end_turn();
    p_->session->go_up(100);
    end_turn();
    ASSERT_EQ(p_->session->sent.size(), 20u);
    while (from < p_->session->sent.size())
        p_->session->confirm(p_->session->sent[from++].mid, 0x87);
    end_turn();
    st = p_->outbox->store_now();
    EXPECT_EQ(st.dead_letters, 10u);
    EXPECT_EQ(st.messages, 0u);
    start();
    EXPECT_EQ(p_->outbox->store_now().dead_letters, 10u);

    // The first qos 2 row's key, the disk filled before its commit.
    ASSERT_TRUE(submit(20, 2, "q", nullptr, payload, 0x1234'80000020));
    disk.fill();
    end_turn();
    ASSERT_NE(answer_of(20), nullptr);
    EXPECT_EQ(answer_of(20)->outcome, Outcome::not_stored);
    EXPECT_TRUE(keys_in(*p_->store).empty());
    disk.free();
    ASSERT_TRUE(submit(21, 2, "q", nullptr, payload, 0x1234'80000021));
    end_turn();
    EXPECT_TRUE(stored_ack(answer_of(21)));
    start();
    std::vector<ResendKey> keys = keys_in(*p_->store);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].peer_key, 0x1234'80000021u);
}

// The room a row needs on the disk counts its properties as the store's
// bound does: one that would take what delivering the rows needs is not
// stored, whether its bytes are payload or properties.
TEST_F(StoreOutboxTest, ARowsPropertiesCountInTheRoomItNeedsOnTheDisk)
{
    SmallDisk disk(dir_);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.why;
    // Four user properties of 50000 bytes each.
    std::string props(1, '\x01');
    for (int i = 0; i < 4; i++) {
        props += std::string("\x26\x00\x01k\xc3\x50", 6);
        props += std::string(50000, 'v');
    }
    const struct {
        const char *name;
        std::string payload, props;
    } cases[] = {
        {"its payload", std::string(props.size(), 'p'), ""},
        {"its properties", "", props},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        p_.reset();
        path_ = disk.dir + "/" + c.name + ".db";
        start();
        // Free: what the store keeps for its deliveries, and a quarter of
        // the row's size beyond.
        uint64_t log = p_->store->file_bytes() - p_->store->database_bytes();
        uint64_t keep = 2 * p_->store->log_allowance() -
                        std::min(log, p_->store->log_allowance());
        struct statvfs fs;
        ASSERT_EQ(statvfs(disk.dir.c_str(), &fs), 0);
        uint64_t free_bytes = uint64_t{fs.f_bavail} * fs.f_frsize;
        uint64_t leave = keep + props.size() / 4;
        ASSERT_GT(free_bytes, leave);
        int fd = ::open((disk.dir + "/filler").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        std::string block(free_bytes - leave, 'f');
        ASSERT_EQ(::write(fd, block.data(), block.size()),
                  static_cast<ssize_t>(block.size()));
        ::close(fd);

        Answer refusal = Answer::acknowledged(false);
        EXPECT_FALSE(submit(1, 1, "t", &refusal, c.payload, 0, c.props));
        EXPECT_EQ(refusal.outcome, Outcome::not_stored);
        EXPECT_EQ(p_->outbox->store_now().messages, 0u);
        disk.free();
    }
}

// A stored one the broker refuses over MQTT 5 leaves the queue for the
// dead letters, counted as refused too, and stays there across a restart.
TEST_F(StoreOutboxTest, ABrokerRefusalSetsTheRowAsideAndCountsIt)
{
    start();
    ASSERT_TRUE(submit(1, 1, "no"));
    end_turn();
    p_->session->go_up(10);
    ASSERT_EQ(p_->session->sent.size(), 1u);
    p_->session->confirm(p_->session->sent[0].mid, 0x87);
    end_turn();
    StoreNow s = p_->outbox->store_now();
    EXPECT_EQ(s.refused_by_broker, 1u);
    EXPECT_EQ(s.messages, 0u);
    EXPECT_EQ(s.dead_letters, 1u);
    p_.reset();
    EXPECT_EQ(rows_in_file(), 0);

    start();
    EXPECT_EQ(p_->outbox->store_now().dead_letters, 1u);
    std::string list;
    ASSERT_TRUE(p_->outbox->dead_letter_command("list", 4, &list));
    EXPECT_NE(list.find("1 dead letter (9 bytes)\nid 1  "), std::string::npos)
        << list;
    EXPECT_NE(list.find("'no'  9 bytes  qos 1  the broker refused it with "
                        "reason code 0x87"),
              std::string::npos)
        << list;
    p_->session->go_up(10);
    EXPECT_TRUE(p_->session->sent.empty());
}

// The session's end counts an attempt on its oldest unconfirmed row only
// when the broker ended it; at store-max-attempts the row is set aside
// when next read back, and the rows behind it flow. The count is in the
// file: a restart between the sessions keeps it.
TEST_F(StoreOutboxTest, ARowTheBrokerHangsUpOnIsSetAsideAfterItsAttempts)
{
    const struct {
        const char *name;
        bool hung_up;
        uint32_t max_attempts;
        bool live_first; // the first send is a live one, kept at the end
        bool set_aside;
    } cases[] = {
        {"the broker hangs up", true, 3, false, true},
        {"on a live one, kept", true, 3, true, true},
        {"once is enough", true, 1, false, true},
        {"vantord or the network ends it", false, 3, false, false},
        {"never with 0", true, 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        p_.reset();
        ASSERT_EQ(std::system(("rm -f '" + path_ + "'*").c_str()), 0);
        StoreLimits limits;
        limits.max_attempts = c.max_attempts;
        start(limits);
        if (c.live_first)
            p_->session->go_up(10);
        ASSERT_TRUE(submit(1, 1, "poison"));
        end_turn();
        p_->session->down(c.hung_up);
        ASSERT_TRUE(submit(2, 1, "a"));
        ASSERT_TRUE(submit(3, 1, "b"));
        end_turn();
        EXPECT_TRUE(stored_ack(answer_of(1)));
        uint32_t sessions = c.live_first ? 1 : 0;
        size_t from = 0;
        // Each session sends the poisoned one first, and ends.
        for (; sessions < std::max<uint32_t>(c.max_attempts, 4); sessions++) {
            if (sessions == 1)
                start(limits); // a restart of vantord in between
            from = p_->session->sent.size();
            p_->session->go_up(10);
            end_turn();
            ASSERT_GT(p_->session->sent.size(), from);
            if (p_->session->sent[from].topic != "poison")
                break;
            p_->session->down(c.hung_up);
            end_turn();
        }
        StoreNow s = p_->outbox->store_now();
        if (!c.set_aside) {
            EXPECT_EQ(s.dead_letters, 0u);
            EXPECT_EQ(s.messages, 3u);
            continue;
        }
        EXPECT_EQ(sessions, std::max<uint32_t>(c.max_attempts, 1u));
        std::vector<std::string> last = sent_topics();
        last.erase(last.begin(), last.begin() + static_cast<long>(from));
        EXPECT_EQ(last, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(confirm_all(&from), 2u);
        s = p_->outbox->store_now();
        EXPECT_EQ(s.dead_letters, 1u);
        EXPECT_EQ(s.messages, 0u);
        EXPECT_EQ(s.delivered, 2u);
    }
}

// The dead letters hold at most a quarter of store-max-bytes: past that,
// one more is removed rather than kept, with a line in the log.
TEST_F(StoreOutboxTest, DeadLettersHoldAtMostAQuarterOfTheStore)
{
    LogLines log;
    StoreLimits limits;
    limits.max_bytes = 1 << 20;
    start(limits);
    // Two fit in the dead letters' quarter of it, a third does not.
    const std::string payload(limits.max_bytes / 10, 'p');
    for (uint64_t tag = 1; tag <= 3; tag++) {
        ASSERT_TRUE(submit(tag, 1, "no", nullptr, payload));
        end_turn();
        size_t from = p_->session->sent.size();
        p_->session->go_up(10);
        ASSERT_EQ(p_->session->sent.size(), from + 1);
        p_->session->confirm(p_->session->sent[from].mid, 0x87);
        end_turn();
        p_->session->down(false);
    }
    StoreNow s = p_->outbox->store_now();
    EXPECT_EQ(s.dead_letters, 2u);
    EXPECT_EQ(s.messages, 0u);
    EXPECT_EQ(s.refused_by_broker, 3u);
    EXPECT_EQ(log.with("that were to be set aside").size(), 1u);
    EXPECT_EQ(log.with("as a dead letter").size(), 2u);
    p_.reset();
    EXPECT_EQ(rows_in_file(), 0);
}

// The dead letters' pages are not the rows': a publication refused that
// would fit an empty store but not beside them is refused alone, and the
// store does not say it is full for good (nor while rows are delivered).
TEST_F(StoreOutboxTest, ARefusalThatOnlyTheDeadLettersStandInTheWayOfEnds)
{
    StoreLimits limits;
    limits.max_bytes = 1 << 20;
    start(limits);
    const std::string tenth(limits.max_bytes / 10, 'p');
    for (uint64_t tag = 1; tag <= 2; tag++) {
        ASSERT_TRUE(submit(tag, 1, "no", nullptr, tenth));
        end_turn();
        size_t from = p_->session->sent.size();
        p_->session->go_up(10);
        ASSERT_EQ(p_->session->sent.size(), from + 1);
        p_->session->confirm(p_->session->sent[from].mid, 0x87);
        end_turn();
        p_->session->down(false);
    }
    ASSERT_EQ(p_->outbox->store_now().dead_letters, 2u);
    ASSERT_TRUE(submit(3, 1, "small"));
    end_turn();

    Answer refusal = Answer::acknowledged(false);
    EXPECT_FALSE(submit(4, 1, "big", &refusal, std::string(700 * 1024, 'p')));
    EXPECT_EQ(refusal.outcome, Outcome::store_full);
    EXPECT_TRUE(p_->outbox->refusing()) << "a row may still make room";
    p_->session->go_up(10);
    p_->session->confirm(p_->session->sent.back().mid);
    end_turn();
    EXPECT_FALSE(p_->outbox->refusing());
    EXPECT_TRUE(p_->outbox->takes_offline());
    EXPECT_FALSE(p_->outbox->store_now().full);
}

// The operator's commands: requeue puts a dead letter behind what is
// stored, as a new row with no attempts; purge deletes; a bad command or
// id changes nothing; a long list is cut with a count of the rest.
TEST_F(StoreOutboxTest, DeadLettersAreListedRequeuedAndPurged)
{
    auto command = [&](const std::string &text, std::string *reply) {
        return p_->outbox->dead_letter_command(text.data(), text.size(), reply);
    };
    start();
    const size_t n = Outbox::kListedDeadLetters + 20;
    for (size_t i = 0; i < n; i++)
        ASSERT_TRUE(submit(i, 1, "d/" + std::to_string(i)));
    end_turn();
    p_->session->go_up(1000);
    ASSERT_EQ(p_->session->sent.size(), n);
    for (const FakeSession::Sent &sent : p_->session->sent)
        p_->session->confirm(sent.mid, 0x87);
    end_turn();
    ASSERT_EQ(p_->outbox->store_now().dead_letters, n);
    std::string reply;
    ASSERT_TRUE(command("list", &reply));
    EXPECT_NE(reply.find("and 20 more\n"), std::string::npos) << reply;
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'),
              static_cast<long>(Outbox::kListedDeadLetters + 2));

    for (const char *bad :
         {"", "list x", "requeue", "requeue 0", "requeue -1", "purge abc",
          "purge 1 2", "drop all", "requeue 99999"}) {
        EXPECT_FALSE(command(bad, &reply)) << bad;
        EXPECT_FALSE(reply.empty()) << bad;
    }
    EXPECT_EQ(reply, "no dead letter with id 99999");
    EXPECT_EQ(p_->outbox->store_now().dead_letters, n);

    ASSERT_TRUE(command("purge 1", &reply)) << reply;
    EXPECT_EQ(reply, "purged 1 dead letter (10 bytes)\n");
    EXPECT_FALSE(command("purge 1", &reply));
    // Kept behind what waits in the store: sent after it.
    p_->session->down(false);
    ASSERT_TRUE(submit(1000, 1, "later"));
    end_turn();
    ASSERT_TRUE(command("requeue 2", &reply)) << reply;
    EXPECT_EQ(reply, "requeued 1 dead letter (10 bytes) at the end of the "
                     "queue\n");
    ASSERT_TRUE(command("purge all", &reply)) << reply;
    EXPECT_EQ(p_->outbox->store_now().dead_letters, 0u);
    EXPECT_EQ(p_->outbox->store_now().messages, 2u);
    size_t from = p_->session->sent.size();
    p_->session->go_up(10);
    ASSERT_EQ(p_->session->sent.size(), from + 2);
    EXPECT_EQ(p_->session->sent[from].topic, "later");
    EXPECT_EQ(p_->session->sent[from + 1].topic, "d/1");
    EXPECT_EQ(confirm_all(&from), 2u);
    EXPECT_EQ(p_->outbox->store_now().messages, 0u);
    EXPECT_EQ(p_->outbox->store_now().redelivered, 0u);

    p_.reset();
    Loop loop([] { return Time{}; });
    Recorder answers;
    Outbox bare(loop, OutboxLimits(), answers);
    EXPECT_FALSE(bare.dead_letter_command("list", 4, &reply));
    EXPECT_NE(reply.find("no store"), std::string::npos) << reply;
}

// What the store file holds that vantord cannot use stops it at start.
TEST_F(StoreOutboxTest, AnUnusableFileIsRefusedWithTheReason)
{
    struct Case {
        const char *name;
        std::string contents;
        const char *says;
    };
    const Case cases[] = {
        {"not a database", std::string(4096, 'x'), "not a database"},
        {"another schema",
         "", // made below
         "outbox"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_ + "/" + c.name;
        if (c.contents.empty()) {
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE outbox (x)", nullptr,
                                   nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
        } else {
            FILE *f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fwrite(c.contents.data(), 1, c.contents.size(), f);
            std::fclose(f);
        }
        std::string why;
        std::unique_ptr<Store> s = Store::open(path, &why);
        if (s != nullptr) {
            // A table of another shape opens, but cannot take a row.
            int64_t id = 0;
            RowFields row;
            row.qos = 1;
            row.topic = "t";
            row.topic_len = 1;
            row.payload = "p";
            row.payload_len = 1;
            EXPECT_FALSE(s->add(row, &id, &why));
        } else {
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
        }
    }

    // A second user of a store in use is refused.
    start();
    std::string why;
    EXPECT_EQ(Store::open(path_, &why), nullptr);
    EXPECT_NE(why.find("in use"), std::string::npos) << why;
}

// A file an earlier vantord wrote keeps its rows, in order, and takes the
// columns added since; one from a later vantord is refused untouched.
TEST_F(StoreOutboxTest, AnOlderFileIsUpgradedAndANewerOneRefused)
{
    std::string old_file = dir_ + "/v1", new_file = dir_ + "/v9";
    for (const std::string &path : {old_file, new_file}) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        const char *make =
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " accepted_ms INTEGER NOT NULL, qos INTEGER NOT NULL,"
            " retain INTEGER NOT NULL, sent INTEGER NOT NULL DEFAULT 0,"
            " topic BLOB NOT NULL, payload BLOB NOT NULL);"
            "INSERT INTO outbox (accepted_ms, qos, retain, topic, payload)"
            " VALUES (5, 1, 1, 'a', 'one'), (6, 2, 0, 'b', 'two');";
        ASSERT_EQ(sqlite3_exec(db, make, nullptr, nullptr, nullptr), SQLITE_OK);
        std::string version = path == old_file ? "PRAGMA user_version=1"
                                               : "PRAGMA user_version=9";
        ASSERT_EQ(sqlite3_exec(db, version.c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }

    std::string why;
    EXPECT_EQ(Store::open(new_file, &why), nullptr);
    EXPECT_NE(why.find("another version of vantord (schema 9)"),
              std::string::npos)
        << why;

    std::unique_ptr<Store> s = Store::open(old_file, &why);
    ASSERT_NE(s, nullptr) << why;
    EXPECT_EQ(s->opened_with().messages, 2u);
    RowFields row;
    row.accepted_ms = 7;
    row.qos = 1;
    row.uid = 1001;
    row.topic = "c";
    row.topic_len = 1;
    row.payload = "three";
    row.payload_len = 5;
    row.props = "\x02\x00\x00\x00\x3c";
    row.props_len = 5;
    int64_t id = 0;
    ASSERT_TRUE(s->add(row, &id, &why)) << why;
    ASSERT_TRUE(s->commit(&why)) << why;
    s.reset();

    s = Store::open(old_file, &why);
    ASSERT_NE(s, nullptr) << why;
    std::vector<StoredRow> rows;
    ASSERT_TRUE(s->load(0, 10, &rows, &why)) << why;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].topic + rows[1].topic + rows[2].topic, "abc");
    EXPECT_EQ(rows[0].payload, "one");
    EXPECT_TRUE(rows[0].retain);
    EXPECT_EQ(rows[1].qos, 2);
    EXPECT_EQ(rows[0].uid, 0u);
    EXPECT_TRUE(rows[0].props.empty());
    EXPECT_EQ(rows[2].uid, 1001u);
    EXPECT_EQ(rows[2].props, std::string("\x02\x00\x00\x00\x3c", 5));
    EXPECT_GT(rows[2].id, rows[1].id);
}

// Each step moves records from one state to the next, and every count
// follows: the states' own, the memory's, the unanswered, the window, the
// store's rows and the answers delivered.
TEST_F(StoreOutboxTest, EachTransitionMovesTheRecordAndItsCounts)
{
    using S = Outgoing::State;
    start();
    Outbox &o = *p_->outbox;
    FakeSession &session = *p_->session;
    session.go_up(1);
    struct Counts {
        size_t queued, storing, sent, overdue, stored_queued, stored_sent;
        size_t messages, unanswered, in_window;
        uint64_t rows;
        size_t answers;
    };
    struct Step {
        const char *what;
        std::function<void()> act;
        Counts want;
    };
    auto later = [&](int ms) {
        now_ += milliseconds(ms);
        end_turn();
    };
    const Step steps[] = {
        // what                                       q  st s  ov sq ss
        //                                           mem un win rows ans
        {"qos 1, the window open: sent at once",
         [&] { EXPECT_TRUE(submit(1, 1, "a")); },
         {0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0}},
        {"qos 1, the window full: storing",
         [&] { EXPECT_TRUE(submit(2, 1, "b")); },
         {0, 1, 1, 0, 0, 0, 2, 2, 1, 1, 0}},
        {"committed: answered and gone; its row read back",
         [&] { end_turn(); },
         {0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 1}},
        {"qos 0 behind a stored one: queued",
         [&] {
             now_ += milliseconds(1000);
             EXPECT_TRUE(submit(3, 0, "c"));
         },
         {1, 0, 1, 0, 1, 0, 2, 2, 1, 1, 1}},
        {"the sent one's deadline: overdue, in the window still",
         [&] { later(1500); },
         {1, 0, 0, 1, 1, 0, 2, 1, 1, 1, 2}},
        {"the queued one's deadline: withdrawn, gone",
         [&] { later(1000); },
         {0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 3}},
        {"the overdue one confirmed: the stored one goes out",
         [&] { session.confirm(1); },
         {0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 3}},
        {"the stored one confirmed: its row removed",
         [&] {
             session.confirm(2);
             end_turn();
         },
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
        {"sent at once again",
         [&] { EXPECT_TRUE(submit(4, 1, "d")); },
         {0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 3}},
        {"the session ends: the sent one is kept, storing",
         [&] { session.down(); },
         {0, 1, 0, 0, 0, 0, 1, 1, 0, 1, 3}},
        {"committed: answered as stored and gone",
         [&] { end_turn(); },
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4}},
        {"no session: stored, committed, answered",
         [&] {
             EXPECT_TRUE(submit(5, 1, "e"));
             end_turn();
         },
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 5}},
        {"a session: read back, the kept one sent first",
         [&] { session.go_up(1); },
         {0, 0, 0, 0, 1, 1, 0, 0, 1, 2, 5}},
        {"the session ends: the rows stay for the next",
         [&] { session.down(); },
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 5}},
        {"the next session sends them again",
         [&] { session.go_up(1); },
         {0, 0, 0, 0, 1, 1, 0, 0, 1, 2, 5}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        const Counts &w = step.want;
        EXPECT_EQ(o.count(S::queued), w.queued);
        EXPECT_EQ(o.count(S::storing), w.storing);
        EXPECT_EQ(o.count(S::sent), w.sent);
        EXPECT_EQ(o.count(S::overdue), w.overdue);
        EXPECT_EQ(o.count(S::stored_queued), w.stored_queued);
        EXPECT_EQ(o.count(S::stored_sent), w.stored_sent);
        EXPECT_EQ(o.messages(), w.messages);
        EXPECT_EQ(o.unanswered(), w.unanswered);
        EXPECT_EQ(o.in_window(), w.in_window);
        EXPECT_EQ(o.store_now().messages, w.rows);
        EXPECT_EQ(p_->answers.got.size(), w.answers);
        EXPECT_EQ(o.check(), "");
    }
    StoreNow s = o.store_now();
    EXPECT_EQ(s.delivered, 1u);
    EXPECT_EQ(s.redelivered, 2u) << "the kept one, in each session after";
    ASSERT_EQ(p_->answers.got.size(), 5u);
    const Outcome outcomes[] = {Outcome::stored, Outcome::unconfirmed,
                                Outcome::withdrawn, Outcome::stored,
                                Outcome::stored};
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(p_->answers.got[i].answer.outcome, outcomes[i]) << i;
}

} // namespace
