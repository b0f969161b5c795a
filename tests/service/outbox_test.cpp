// The outbox driven through a stand-in session and a fake clock: the
// window, the message ids, the bounds, the deadlines and the session's
// ends, each where it can go wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <mosquitto.h>

#include "fake_session.h"
#include "loop.h"
#include "outbox.h"
#include "wire.h"

using namespace vantord;
namespace wire = vantor::wire;

namespace
{

class OutboxTest : public ::testing::Test
{
  protected:
    explicit OutboxTest(OutboxLimits limits = OutboxLimits())
        : loop_([this] { return now_; }), outbox_(loop_, limits, answers_),
          session_(outbox_)
    {
        outbox_.bind(session_);
    }
    ~OutboxTest() override
    {
        EXPECT_EQ(answers_.inside_submit, 0u);
        EXPECT_EQ(outbox_.check(), "");
    }

    // Submits a publication tagged tag; false when refused at once.
    bool submit(uint64_t tag, int qos, const std::string &topic = "t",
                const std::string &payload = "payload",
                Answer *refusal = nullptr)
    {
        auto pub = std::make_unique<Outgoing>();
        pub->keys[0] = tag;
        Publication data{topic.c_str(),  topic.size(), payload.data(),
                         payload.size(), qos,          false};
        data.uid = uid_;
        Answer ignored = Answer::acknowledged(false);
        // As the request handler does: what submit answered is delivered
        // once it has returned.
        answers_.in_submit = true;
        bool taken = outbox_.submit(std::move(pub), data,
                                    refusal != nullptr ? refusal : &ignored);
        answers_.in_submit = false;
        outbox_.deliver();
        return taken;
    }

    void advance(milliseconds d)
    {
        now_ += d;
        loop_.run_due();
    }

    // The answer given to tag, which must have come exactly once.
    Answer answer_of(uint64_t tag)
    {
        const Answer *found = nullptr;
        int n = 0;
        for (const Got &g : answers_.got) {
            if (g.tag == tag) {
                found = &g.answer;
                n++;
            }
        }
        EXPECT_EQ(n, 1) << "answers to publication " << tag;
        return found != nullptr ? *found : Answer::error(-1, "none");
    }
    bool answered(uint64_t tag) const
    {
        for (const Got &g : answers_.got) {
            if (g.tag == tag)
                return true;
        }
        return false;
    }

    uint32_t uid_ = 0; // whose the next submitted are
    Time now_{std::chrono::hours(1)};
    Loop loop_;
    Recorder answers_;
    Outbox outbox_;
    FakeSession session_;
};

bool is_ack(const Answer &a)
{
    return !a.is_error && a.ack;
}

TEST_F(OutboxTest, TheWindowBoundsWhatIsUnconfirmedAndOrderIsKept)
{
    session_.go_up(3);
    for (uint64_t i = 1; i <= 6; i++)
        ASSERT_TRUE(submit(i, 1, "t/" + std::to_string(i)));
    ASSERT_EQ(session_.sent.size(), 3u);
    EXPECT_EQ(outbox_.in_window(), 3u);

    // Each confirmation lets exactly the next one in arrival order go.
    session_.confirm(session_.sent[1].mid);
    ASSERT_EQ(session_.sent.size(), 4u);
    EXPECT_EQ(session_.sent[3].topic, "t/4");
    EXPECT_TRUE(is_ack(answer_of(2)));
    EXPECT_FALSE(answered(1));

    // qos 0 takes no place in the window but keeps its turn.
    ASSERT_TRUE(submit(7, 0, "t/7"));
    EXPECT_EQ(session_.sent.size(), 4u) << "behind t/5 and t/6";
    session_.confirm(session_.sent[0].mid);
    session_.confirm(session_.sent[2].mid);
    session_.confirm(session_.sent[3].mid);
    std::vector<std::string> order;
    for (const auto &s : session_.sent)
        order.push_back(s.topic);
    EXPECT_EQ(order, (std::vector<std::string>{"t/1", "t/2", "t/3", "t/4",
                                               "t/5", "t/6", "t/7"}));
    EXPECT_TRUE(is_ack(answer_of(7)));
}

// Over MQTT 3.1.1 the window for qos 2 is narrower than for qos 1: a
// broker past its qos 2 limit may complete the exchange and drop the
// message.
TEST_F(OutboxTest, Qos2HasAWindowOfItsOwnWithinTheWindow)
{
    session_.go_up(4, 2, 2);
    ASSERT_TRUE(submit(1, 2));
    ASSERT_TRUE(submit(2, 2));
    ASSERT_TRUE(submit(3, 2));
    ASSERT_TRUE(submit(4, 1));
    EXPECT_EQ(session_.sent.size(), 2u) << "the third qos 2 waits, and "
                                           "what came after it with it";
    session_.confirm(session_.sent[0].mid);
    ASSERT_EQ(session_.sent.size(), 4u);
    EXPECT_EQ(session_.sent[2].qos, 2);
    EXPECT_EQ(session_.sent[3].qos, 1);
    EXPECT_EQ(outbox_.in_window(), 3u);
}

// libmosquitto writes a qos 0 publication inside publish() and reports it
// there, before the outbox has its message id back.
TEST_F(OutboxTest, AConfirmationFromInsidePublishIsTakenOnceFiled)
{
    session_.go_up();
    ASSERT_TRUE(submit(1, 0));
    EXPECT_TRUE(is_ack(answer_of(1)));
    EXPECT_EQ(outbox_.messages(), 0u);
    EXPECT_EQ(outbox_.bytes(), 0u);

    // The same from the queue, when a confirmation lets them go: 3 and 4
    // wait behind 5, which waits for room in the window.
    session_.go_up(1);
    ASSERT_TRUE(submit(2, 1));
    ASSERT_TRUE(submit(5, 1));
    ASSERT_TRUE(submit(3, 0));
    ASSERT_TRUE(submit(4, 0));
    EXPECT_EQ(answers_.got.size(), 1u);
    session_.confirm(session_.sent.back().mid);
    EXPECT_TRUE(is_ack(answer_of(2)));
    EXPECT_TRUE(is_ack(answer_of(3)));
    EXPECT_TRUE(is_ack(answer_of(4)));
    EXPECT_FALSE(answered(5));
    session_.confirm(session_.sent[session_.sent.size() - 3].mid);
    EXPECT_TRUE(is_ack(answer_of(5)));
    EXPECT_EQ(outbox_.messages(), 0u);
}

// A qos 1 publication the broker never confirms keeps its id: when the
// counter comes round to it after 65535 more, nothing may be sent under
// it, or the broker's late PUBACK for the old one would acknowledge the
// new one.
TEST_F(OutboxTest, AMessageIdIsNotReusedWhileTheBrokerMayStillAnswerIt)
{
    session_.go_up(20);
    ASSERT_TRUE(submit(1, 1, "never/confirmed"));
    uint16_t held = session_.sent[0].mid;
    advance(milliseconds(2500));
    Answer first = answer_of(1);
    EXPECT_TRUE(first.is_error);
    EXPECT_EQ(first.code, wire::kErrUnconfirmed);

    // 65534 more go out and are written at once: the counter is just
    // before the held id again.
    for (uint64_t i = 2; i <= 65535; i++)
        ASSERT_TRUE(submit(i, 0));
    ASSERT_EQ(session_.next_mid(), held);
    size_t sent = session_.sent.size();
    ASSERT_TRUE(submit(100000, 1, "new"));
    EXPECT_EQ(session_.sent.size(), sent) << "sent under a held id";

    // The late PUBACK for the old one acknowledges nobody new...
    session_.confirm(held);
    EXPECT_FALSE(answered(100000) && is_ack(answer_of(100000)));
    EXPECT_EQ(std::count_if(answers_.got.begin(), answers_.got.end(),
                            [](const Got &g) { return g.tag == 1; }),
              1);
    // ...and frees the id: the waiting one goes out under it, and only its
    // own confirmation acknowledges it.
    ASSERT_EQ(session_.sent.size(), sent + 1);
    EXPECT_EQ(session_.sent.back().topic, "new");
    EXPECT_FALSE(answered(100000));
    session_.confirm(session_.sent.back().mid);
    EXPECT_TRUE(is_ack(answer_of(100000)));
}

TEST_F(OutboxTest, DeadlinesWithdrawWhatWasNotSentAndTimeOutWhatWas)
{
    session_.go_up(1);
    ASSERT_TRUE(submit(1, 1));
    ASSERT_TRUE(submit(2, 1));
    advance(milliseconds(2499));
    EXPECT_TRUE(answers_.got.empty());
    advance(milliseconds(1));

    Answer sent = answer_of(1);
    EXPECT_EQ(sent.code, wire::kErrUnconfirmed);
    EXPECT_NE(std::string(sent.text).find("may still be delivered"),
              std::string::npos);
    Answer withdrawn = answer_of(2);
    EXPECT_TRUE(withdrawn.is_error);
    EXPECT_NE(std::string(withdrawn.text).find("nothing was published"),
              std::string::npos);
    EXPECT_EQ(session_.sent.size(), 1u) << "the withdrawn one must not go";

    // The timed-out one still holds its place until the broker answers.
    EXPECT_EQ(outbox_.messages(), 1u);
    EXPECT_EQ(outbox_.in_window(), 1u);
    session_.confirm(session_.sent[0].mid);
    EXPECT_EQ(outbox_.messages(), 0u);
    EXPECT_EQ(answers_.got.size(), 2u) << "a late confirmation answers again";
}

TEST_F(OutboxTest, WhenTheSessionEndsSentOnesAreAnsweredAndQueuedOnesWait)
{
    session_.go_up(2);
    for (uint64_t i = 1; i <= 4; i++)
        ASSERT_TRUE(submit(i, 1, "t/" + std::to_string(i)));
    session_.down();
    EXPECT_EQ(answer_of(1).code, wire::kErrUnconfirmed);
    EXPECT_EQ(answer_of(2).code, wire::kErrUnconfirmed);
    EXPECT_FALSE(answered(3));
    EXPECT_EQ(outbox_.in_window(), 0u);

    Answer refusal = Answer::acknowledged(true);
    EXPECT_FALSE(submit(5, 1, "t/5", "x", &refusal));
    EXPECT_EQ(refusal.code, wire::kErrNotConnected);

    // A new session starts from id 1 with the waiting ones, in order.
    session_.sent.clear();
    session_.go_up(2);
    ASSERT_EQ(session_.sent.size(), 2u);
    EXPECT_EQ(session_.sent[0].topic, "t/3");
    EXPECT_EQ(session_.sent[0].mid, 1);
    // Ids start again at 1 in the new session.
    session_.confirm(1);
    EXPECT_TRUE(is_ack(answer_of(3)));
}

// Confirmations read just before the connection went are told before the
// session ends: each frees a place in the window, but nothing may go to a
// session that is no longer up, and what is queued waits for the next.
TEST_F(OutboxTest, ConfirmationsAsTheConnectionGoesSendNothingMore)
{
    session_.go_up(2);
    for (uint64_t i = 1; i <= 4; i++)
        ASSERT_TRUE(submit(i, 1, "t/" + std::to_string(i)));
    ASSERT_EQ(session_.sent.size(), 2u);

    session_.lose();
    session_.confirm(session_.sent[0].mid);
    session_.confirm(session_.sent[1].mid);
    EXPECT_TRUE(is_ack(answer_of(1)));
    EXPECT_TRUE(is_ack(answer_of(2)));
    EXPECT_EQ(session_.sent.size(), 2u) << "handed to a session not up";
    EXPECT_FALSE(answered(3));
    EXPECT_FALSE(answered(4));

    session_.down();
    EXPECT_FALSE(answered(3));
    session_.sent.clear();
    session_.go_up(2);
    ASSERT_EQ(session_.sent.size(), 2u);
    EXPECT_EQ(session_.sent[0].topic, "t/3");
    EXPECT_EQ(session_.sent[1].topic, "t/4");
    session_.confirm(session_.sent[0].mid);
    session_.confirm(session_.sent[1].mid);
    EXPECT_TRUE(is_ack(answer_of(3)));
    EXPECT_TRUE(is_ack(answer_of(4)));
    EXPECT_EQ(outbox_.messages(), 0u);
}

class SmallOutboxTest : public OutboxTest
{
  protected:
    static OutboxLimits small()
    {
        OutboxLimits l;
        l.max_messages = 4;
        l.max_bytes = 100;
        return l;
    }
    SmallOutboxTest() : OutboxTest(small()) {}
};

TEST_F(SmallOutboxTest, BeyondItsBoundsNewPublicationsAreRefused)
{
    session_.go_up(1);
    for (uint64_t i = 1; i <= 4; i++)
        ASSERT_TRUE(submit(i, 1));
    Answer refusal = Answer::acknowledged(true);
    EXPECT_FALSE(submit(5, 1, "t", "x", &refusal));
    EXPECT_TRUE(refusal.is_error);
    EXPECT_NE(std::string(refusal.text).find("nothing was published"),
              std::string::npos);

    // Room again once one is done; bytes count as well as messages.
    session_.confirm(session_.sent[0].mid);
    EXPECT_FALSE(submit(6, 1, "t", std::string(100, 'x'), &refusal));
    EXPECT_TRUE(submit(7, 1, "t", std::string(50, 'x')));
    EXPECT_EQ(outbox_.messages(), 4u);

    // qos 0 counts until it is written.
    session_.write_qos0_at_once = false;
    session_.confirm(session_.sent[1].mid);
    session_.confirm(session_.sent[2].mid);
    session_.confirm(session_.sent[3].mid);
    session_.confirm(session_.sent[4].mid);
    for (uint64_t i = 10; i < 14; i++)
        ASSERT_TRUE(submit(i, 0));
    EXPECT_FALSE(submit(14, 0, "t", "x", &refusal));
}

class SharedOutboxTest : public OutboxTest
{
  protected:
    static OutboxLimits shared()
    {
        OutboxLimits l;
        l.max_bytes = 1000;
        l.max_bytes_per_uid = 100;
        return l;
    }
    SharedOutboxTest() : OutboxTest(shared()) {}

    const UidUse *use_of(uint32_t uid) const
    {
        for (const UidUse &u : outbox_.uses()) {
            if (u.uid == uid)
                return &u;
        }
        return nullptr;
    }
};

// A window of one holds the rest in the queue: each user's part of it is
// bounded by its share, and counted until each is done with.
TEST_F(SharedOutboxTest, OneUsersShareLeavesTheOthersRoomAndComesBack)
{
    session_.go_up(1);
    const std::string ten(9, 'p'); // and the topic: 10 bytes
    uid_ = 1001;
    for (uint64_t i = 1; i <= 10; i++)
        ASSERT_TRUE(submit(i, 1, "t", ten)) << i;
    Answer refusal = Answer::acknowledged(true);
    EXPECT_FALSE(submit(11, 1, "t", ten, &refusal));
    EXPECT_EQ(wire::kErrUnconfirmed, refusal.code);
    EXPECT_EQ(Outcome::overloaded, refusal.outcome);
    EXPECT_STREQ("vantord is overloaded for this user: uid 1001 has used its "
                 "share of the outbox (outbox-max-bytes-per-uid 100 bytes); "
                 "nothing was published",
                 refusal.text);

    uid_ = 1002;
    for (uint64_t i = 20; i < 30; i++)
        ASSERT_TRUE(submit(i, 1, "t", ten)) << i;
    ASSERT_NE(nullptr, use_of(1001));
    EXPECT_EQ(10u, use_of(1001)->outbox_messages);
    EXPECT_EQ(100u, use_of(1001)->outbox_bytes);
    EXPECT_EQ(1u, use_of(1001)->refused_outbox);
    EXPECT_EQ(100u, use_of(1002)->outbox_bytes);
    EXPECT_EQ(0u, use_of(1002)->refused_outbox);
    EXPECT_EQ("", outbox_.check());

    // The first one confirmed, its user has room for one more again.
    session_.confirm(session_.sent[0].mid);
    EXPECT_EQ(90u, use_of(1001)->outbox_bytes);
    uid_ = 1001;
    EXPECT_TRUE(submit(12, 1, "t", ten));
    EXPECT_FALSE(submit(13, 1, "t", ten));
    EXPECT_EQ("", outbox_.check());
}

TEST_F(OutboxTest, AboveTheBrokersMaximumQosIsSentAtIt)
{
    session_.go_up(20, 1);
    ASSERT_TRUE(submit(1, 2));
    ASSERT_EQ(session_.sent.size(), 1u);
    EXPECT_EQ(session_.sent[0].qos, 1);
    session_.go_up(20, 0);
    session_.sent.clear();
    ASSERT_TRUE(submit(2, 1));
    ASSERT_EQ(session_.sent.size(), 1u);
    EXPECT_EQ(session_.sent[0].qos, 0);
    EXPECT_TRUE(is_ack(answer_of(2))) << "a qos 0 is done once written";
}

TEST_F(OutboxTest, RefusalsByTheBrokerAndByTheClientAreNotAcknowledgements)
{
    session_.go_up();
    ASSERT_TRUE(submit(1, 1));
    session_.confirm(session_.sent[0].mid, 0x87); // not authorized
    Answer refused = answer_of(1);
    EXPECT_FALSE(refused.is_error);
    EXPECT_FALSE(refused.ack);

    session_.fail_rc = MOSQ_ERR_PAYLOAD_SIZE;
    ASSERT_TRUE(submit(2, 1));
    EXPECT_EQ(answer_of(2).code, wire::kErrInvalid);
    EXPECT_EQ(outbox_.messages(), 0u);
}

TEST_F(OutboxTest, APublicationUnconfirmedForLongRestartsTheSession)
{
    session_.go_up();
    ASSERT_TRUE(submit(1, 1, "stuck/topic"));
    advance(milliseconds(29999));
    EXPECT_TRUE(session_.restarts.empty());
    advance(milliseconds(1));
    ASSERT_EQ(session_.restarts.size(), 1u);
    EXPECT_NE(session_.restarts[0].find("stuck/topic"), std::string::npos);
    EXPECT_EQ(outbox_.messages(), 0u) << "dropped with its session";
}

TEST_F(OutboxTest, ShutdownAnswersEachUnansweredOneOnce)
{
    session_.go_up(1);
    ASSERT_TRUE(submit(1, 1));
    ASSERT_TRUE(submit(2, 1));
    ASSERT_TRUE(submit(3, 0));
    outbox_.answer_all(Answer::error(wire::kErrUnconfirmed, "stopped"));
    for (uint64_t i = 1; i <= 3; i++)
        EXPECT_EQ(answer_of(i).code, wire::kErrUnconfirmed);
    EXPECT_EQ(outbox_.unanswered(), 0u);
    EXPECT_EQ(session_.sent.size(), 1u);
    session_.confirm(session_.sent[0].mid);
    EXPECT_EQ(answers_.got.size(), 3u);
    EXPECT_EQ(outbox_.messages(), 0u);
}

// New TLS files renew the session: it is restarted only once nothing is
// with the broker, and what comes meanwhile waits for the next session
// instead of being refused or lost; each is answered once.
TEST_F(OutboxTest, ARenewalWaitsForWhatIsInFlightAndLosesNothing)
{
    session_.go_up(20);
    ASSERT_TRUE(submit(1, 1, "t/1"));
    outbox_.renew_session("new files");
    EXPECT_TRUE(session_.restarts.empty()) << "t/1 is unconfirmed";
    ASSERT_TRUE(submit(2, 1, "t/2"));
    ASSERT_TRUE(submit(3, 0, "t/3"));
    EXPECT_EQ(session_.sent.size(), 1u) << "held for the next session";
    session_.confirm(session_.sent[0].mid);
    EXPECT_TRUE(is_ack(answer_of(1)));
    ASSERT_EQ(session_.restarts, std::vector<std::string>{"new files"});

    // Between the two sessions: taken, not refused as "not connected".
    ASSERT_TRUE(submit(4, 1, "t/4"));
    session_.go_up(20);
    std::vector<std::string> order;
    for (const auto &s : session_.sent)
        order.push_back(s.topic);
    EXPECT_EQ(order, (std::vector<std::string>{"t/1", "t/2", "t/3", "t/4"}));
    session_.confirm(session_.sent[1].mid);
    session_.confirm(session_.sent[3].mid);
    for (uint64_t tag : {2u, 3u, 4u})
        EXPECT_TRUE(is_ack(answer_of(tag))) << tag;

    // Once that session is up, a lost one is refused again at once.
    session_.down();
    Answer refusal = Answer::acknowledged(false);
    EXPECT_FALSE(submit(5, 1, "t/5", "p", &refusal));
    EXPECT_EQ(refusal.code, wire::kErrNotConnected);
}

// The stats topic's publications go only when nothing waits for the
// broker: not ahead of a queue, nor while the session is down.
TEST_F(OutboxTest, IdleForTheBrokerOnlyWhenNothingWaits)
{
    EXPECT_FALSE(outbox_.idle_for_broker()) << "no session";
    session_.go_up(1);
    EXPECT_TRUE(outbox_.idle_for_broker());
    ASSERT_TRUE(submit(1, 1));
    EXPECT_TRUE(outbox_.idle_for_broker()) << "in flight is no backlog";
    ASSERT_TRUE(submit(2, 1));
    EXPECT_FALSE(outbox_.idle_for_broker()) << "one queued behind it";
    session_.confirm(session_.sent[0].mid);
    session_.confirm(session_.sent[1].mid);
    EXPECT_TRUE(outbox_.idle_for_broker());
}

} // namespace
