// vantord's outbox: every publication accepted from a client, from the
// moment it is accepted until vantord is done with it, between the
// clients and the broker session.
#ifndef VANTORD_OUTBOX_H
#define VANTORD_OUTBOX_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "loop.h"
#include "publication.h"
#include "reply.h"
#include "session.h"
#include "stats.h"

namespace vantord
{

// Whom to answer: a connection and the backtrace of its request.
struct Requester {
    uint64_t conn = 0;
    uint8_t backtrace[4 * vantor::wire::kMaxBacktraceWords];
    uint8_t backtrace_size = 0;
};

struct Pub {
    // Filled by whoever submits it, and theirs to use in answered().
    std::vector<Requester> waiters;
    uint64_t keys[2] = {}; // the resend keys it is known by

    // The outbox's own.
    enum class State : uint8_t { queued, storing, sent };
    State state = State::queued;
    bool answered = false;
    uint8_t qos = 0;      // as asked
    uint8_t sent_qos = 0; // as sent: at most the broker's maximum
    bool retain = false;
    uint16_t mid = 0;
    Time deadline{};
    Time sent_at{};
    size_t bytes = 0;
    // Its row in the store: added in the open transaction (storing), or
    // read back from the store to be delivered (then answered already).
    int64_t row = 0;
    int64_t accepted_ms = 0;  // a stored one's, for its age
    bool sent_before = false; // a stored one handed to a broker before
    std::string topic;
    std::string payload; // only while queued: sent ones live in libmosquitto
    Pub *prev = nullptr; // unanswered, in order of arrival
    Pub *next = nullptr;
    Pub *sent_prev = nullptr; // sent, in order of sending
    Pub *sent_next = nullptr;
};

// Hears each publication's answer, exactly once, on the loop. The Pub
// may be freed as soon as the call returns. An answer may come from
// inside Outbox::submit.
class Answerer
{
  public:
    virtual void answered(Pub &pub, const Answer &answer) = 0;

  protected:
    ~Answerer() = default;
};

struct OutboxLimits {
    size_t max_messages = 16384;
    size_t max_bytes = 16 * 1024 * 1024;
    // The client gives up after 3000 ms; answering at 2500 ms leaves room
    // for the reply to reach it.
    milliseconds answer_after{2500};
    // A qos 1 or 2 publication the broker has not confirmed this long
    // after it was sent holds its message id and its place in the window
    // for good: the session is started anew.
    milliseconds stuck_after{30000};
};

// How the store is used, when there is one.
struct StoreLimits {
    uint64_t max_bytes = 64 * 1024 * 1024; // of topics and payloads
    uint32_t max_age_s = 0;                // 0: no limit
    bool qos0 = false;        // qos 0 is stored too, not at most once
    bool drop_oldest = false; // full: make room rather than refuse
};

class Store;

class Outbox final : public SessionEvents
{
  public:
    Outbox(Loop &loop, const OutboxLimits &limits, Answerer &answerer);
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    void bind(Session &session)
    {
        session_ = &session;
    }
    // From now on, what cannot be confirmed at once is kept in store.
    void use_store(Store &store, const StoreLimits &limits);
    // Milliseconds since the epoch, for the age of stored publications;
    // the system clock unless a test sets another.
    void set_wall_clock(int64_t (*wall_ms)())
    {
        wall_ms_ = wall_ms;
    }

    // Takes a publication (data is read during the call only). False
    // when it is refused at once, with *refusal saying why: nothing was
    // published, and the pub is gone. Otherwise it is answered later.
    bool submit(std::unique_ptr<Pub> pub, const Publication &data,
                Answer *refusal);

    // Answers every publication not answered yet; for shutdown. What
    // is being stored is committed and answered as stored first.
    void answer_all(const Answer &answer);

    // Whether a publication would be taken while the broker is away: a
    // store with room.
    bool takes_offline() const;
    // Stops sending stored publications; for shutdown.
    void hold_stored()
    {
        hold_stored_ = true;
    }
    StoreNow store_now() const;

    size_t unanswered() const
    {
        return unanswered_;
    }
    size_t messages() const
    {
        return messages_;
    }
    size_t bytes() const
    {
        return bytes_;
    }
    size_t in_window() const
    {
        return in_window_;
    }

    void session_up(const SessionLimits &limits) override;
    void session_published(uint16_t mid, int reason) override;
    void session_down() override;
    std::string oldest_unconfirmed_topic() const override;

  private:
    bool can_send(const Pub &p) const;
    int send(Pub *p, const void *payload, size_t len, uint32_t expiry_s = 0);
    void pump();
    void published(uint16_t mid, int reason);
    void answer(Pub *p, const Answer &answer);
    void release(Pub *p);
    void unlink_sent(Pub *p);
    void arm_timer();
    void on_timer();

    bool store_idle() const
    {
        return store_ == nullptr ||
               (pending_.empty() && store_queue_.empty() && !maybe_more_);
    }
    enum class Storing { added, refused, failed };
    Storing store_add(Pub *p, const Publication &data, Answer *refusal);
    bool make_room(size_t bytes);
    void want_commit();
    void commit_store();
    bool commit_now();
    bool load_stored();
    void pump_stored();
    void stored_done(Pub *p, int reason);
    void drop_row(int64_t row, size_t bytes);
    void store_failed(const char *doing, const std::string &why);
    void forget_stored();

    Loop &loop_;
    const OutboxLimits limits_;
    Answerer &answerer_;
    Session *session_ = nullptr;

    bool up_ = false;
    SessionLimits session_limits_;
    std::deque<Pub *> queue_;   // accepted, not sent yet, in arrival order
    std::vector<Pub *> by_mid_; // sent and not done with, by message id
    Pub *head_ = nullptr;       // unanswered, oldest first
    Pub *tail_ = nullptr;
    Pub *sent_head_ = nullptr; // sent, oldest first
    Pub *sent_tail_ = nullptr;
    size_t unanswered_ = 0;
    size_t messages_ = 0;
    size_t bytes_ = 0;
    size_t in_window_ = 0;  // qos 1 and 2 sent and not done with
    size_t in_window2_ = 0; // of those, qos 2

    // Confirmations reported from inside Session::publish, handled once
    // it has returned.
    bool in_publish_ = false;
    std::vector<std::pair<uint16_t, int>> early_;

    Loop::TimerId timer_ = 0;
    Time timer_at_{};
    bool restarting_ = false;

    // The store, when there is one.
    Store *store_ = nullptr;
    StoreLimits store_limits_;
    int64_t (*wall_ms_)() = nullptr;
    std::vector<Pub *> pending_;    // being stored: answered once committed
    bool commit_due_ = false;       // an end-of-turn commit is asked for
    std::deque<Pub *> store_queue_; // read back, not sent yet, in order
    int64_t cursor_ = 0;            // the last row read back in this session
    bool maybe_more_ = false;       // rows past cursor_ may wait in the store
    uint64_t store_messages_ = 0;   // rows, those being stored included
    uint64_t store_bytes_ = 0;
    StoreNow store_counts_; // its counters
    Time store_error_logged_{};
    bool hold_stored_ = false;
};

} // namespace vantord

#endif
