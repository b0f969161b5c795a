// vantord's outbox: every publication accepted from a client, from the
// moment it is accepted until vantord is done with it, between the
// clients and the broker session.
#ifndef VANTORD_OUTBOX_H
#define VANTORD_OUTBOX_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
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

// The outbox's record of one publication, from the moment it is accepted
// (or read back from the store) until vantord is done with it.
struct Outgoing {
    // Filled by whoever submits it, and theirs to use in answered().
    std::vector<Requester> waiters;
    uint64_t keys[2] = {}; // the resend keys it is known by

    // The outbox's own. Where it is, what it counts in and whether it is
    // answered all follow from its state (outbox.cpp says how), which
    // only Outbox::move changes.
    enum class State : uint8_t {
        fresh,         // not filed yet
        queued,        // accepted, waiting to be sent, its payload copied
        storing,       // in the store's open transaction, not answered yet
        sent,          // with the broker, not answered yet
        overdue,       // with the broker, answered at its deadline already
        stored_queued, // read back from the store, waiting to be sent
        stored_sent,   // read back from the store, with the broker
        gone,          // done with: freed once its answer is delivered
    };
    State state = State::fresh;
    uint8_t qos = 0;      // as asked
    uint8_t sent_qos = 0; // as sent: at most the broker's maximum
    bool retain = false;
    bool sent_before = false; // a stored one handed to a broker before
    uint16_t mid = 0;
    Time deadline{};
    Time sent_at{};
    size_t bytes = 0;        // of its topic, payload and properties
    int64_t row = 0;         // its row in the store, if it has one
    int64_t accepted_ms = 0; // a stored one's, for its age
    uint32_t uid = 0;        // the local user who asked for it
    uint16_t share = 0;      // its user's place in Outbox::uses()
    std::string topic;
    std::string props;   // its MQTT 5 properties, encoded; empty: none
    std::string payload; // only while waiting: sent ones live in libmosquitto
    Outgoing *prev = nullptr; // not answered yet, in order of arrival
    Outgoing *next = nullptr;
    Outgoing *link_prev = nullptr; // in the list of its state
    Outgoing *link_next = nullptr;
};

// Hears each publication's answer, exactly once, on the loop, and never
// from inside the call that submitted it: answers wait until
// Outbox::deliver, which every call of the session and of the loop into
// the outbox ends with, and which the submitter calls once submit has
// returned. The Outgoing may be freed as soon as the call returns. It
// must not call into the outbox but to read its counts.
class Answerer
{
  public:
    virtual void answered(Outgoing &pub, const Answer &answer) = 0;

  protected:
    ~Answerer() = default;
};

struct OutboxLimits {
    size_t max_messages = 16384;
    size_t max_bytes = 16 * 1024 * 1024;
    // Of those bytes, one user's at most; 0: no limit of its own.
    size_t max_bytes_per_uid = 0;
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
    uint64_t max_bytes = 64 * 1024 * 1024; // of topics, payloads, properties
    uint64_t max_bytes_per_uid = 0;        // one user's; 0: no limit
    uint32_t max_age_s = 0;                // 0: no limit
    bool qos0 = false;        // qos 0 is stored too, not at most once
    bool drop_oldest = false; // full: make room rather than refuse
    // Stored publications sent per second at most, 0: as fast as the
    // window allows.
    uint32_t drain_rate = 0;
    // A stored publication that was the oldest unconfirmed one when the
    // broker ended the session this many times is set aside as a dead
    // letter; 0: never.
    uint32_t max_attempts = 3;
};

// One local user's part of the outbox and of the store, and what its
// shares refused.
struct UidUse {
    uint32_t uid = 0;
    uint64_t outbox_messages = 0; // held in memory, as messages() counts
    uint64_t outbox_bytes = 0;
    uint64_t store_messages = 0; // rows, as the store's counts go
    uint64_t store_bytes = 0;
    uint64_t refused_outbox = 0; // over outbox-max-bytes-per-uid
    uint64_t refused_store = 0;  // over store-max-bytes-per-uid
};

class Store;

class Outbox final : public SessionEvents
{
  public:
    using State = Outgoing::State;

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
    // published, and the pub is gone. Otherwise it is answered later,
    // never inside this call: what it answered waits for deliver().
    bool submit(std::unique_ptr<Outgoing> pub, const Publication &data,
                Answer *refusal);
    // Hands the answers given so far to the Answerer, and frees what is
    // done with; nothing while a call into the outbox is in progress.
    void deliver();

    // Answers every publication not answered yet; for shutdown. What
    // is being stored is committed and answered as stored first.
    void answer_all(const Answer &answer);

    // Whether a publication would be taken while the broker is away: a
    // store with room, for the last one refused for lack of it too.
    bool takes_offline() const;
    // Whether the store refuses for lack of room (store-full=refuse): from
    // a refusal until there is room for the publication refused.
    bool refusing() const;
    // Stops sending stored publications; for shutdown.
    void hold_stored()
    {
        hold_stored_ = true;
    }
    StoreNow store_now() const;

    // Whether the session is up and nothing waits to go to the broker (in
    // the queue or the store): when a publication of vantord's own that
    // must not hold anything up (the stats) may go.
    bool idle_for_broker() const;
    // Ends the session once nothing is with the broker, and holds back
    // what comes meanwhile for the next one (queued, or stored), so that
    // nothing is lost by the restart: for new TLS files. A session that
    // ends first ends the wait.
    void renew_session(const std::string &why);
    // An operator's command on the dead letters: "list", "requeue ID|all"
    // or "purge ID|all". False with *reply saying why when it cannot be
    // done; otherwise *reply says what was done, or lists them (bounded:
    // at most kListedDeadLetters and kDeadLettersReply bytes). Changes
    // are committed before it returns.
    bool dead_letter_command(const char *command, size_t len,
                             std::string *reply);
    static constexpr size_t kListedDeadLetters = 100;
    // The dead letters hold at most store-max-bytes / kDeadShare.
    static constexpr uint64_t kDeadShare = 4;
    static constexpr size_t kDeadLettersReply = 60000;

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
    // Each user's part, for the users seen (at most kMaxUids at once).
    const std::vector<UidUse> &uses() const
    {
        return uses_;
    }
    static constexpr size_t kMaxUids = 1024;
    // Records in state s; for tests.
    size_t count(State s) const;
    // Empty when every counter agrees with the records it counts, else
    // what does not; for tests and the fuzzers.
    std::string check() const;

    void session_up(const SessionLimits &limits) override;
    void session_published(uint16_t mid, int reason) override;
    void session_down(bool hung_up) override;
    std::string oldest_unconfirmed_topic() const override;

  private:
    // Records in one state (or, for the broker's, in one of three), in
    // the order they came into it.
    struct List {
        Outgoing *head = nullptr;
        Outgoing *tail = nullptr;
        size_t size = 0;
        void push_back(Outgoing *o);
        void erase(Outgoing *o);
    };
    // What became of a stored one's row when its record goes.
    enum class Row { kept, delivered, refused, expired, dropped };
    // What the session told while a call was in progress.
    struct Told {
        uint16_t mid;
        bool down;  // session_down, else session_published(mid, reason)
        int reason; // for session_down: 1 when the broker hung up
    };
    class Call;

    // The one place a record changes state: out of the old state's list
    // and counts, into the new one's. answer is given when it leaves the
    // unanswered states (and ignored otherwise); row says what becomes
    // of its row when it goes.
    void move(Outgoing *o, State to, const Answer *answer = nullptr,
              Row row = Row::kept);
    static List Outbox::*list_of(State s);

    void check_store(std::string *bad) const;
    void settle();
    bool can_send(const Outgoing &o) const;
    // expiry_s: the message expiry interval to send, 0 for none.
    int send(Outgoing *o, const void *payload, size_t len, uint32_t expiry_s);
    void pump();
    void published(uint16_t mid, int reason);
    void down(bool hung_up);
    void renew_if_drained();
    void arm_timer();
    void on_timer();

    bool store_idle() const
    {
        return store_ == nullptr ||
               (storing_.size == 0 && stored_queue_.size == 0 && !maybe_more_);
    }
    enum class Storing { added, refused, failed };
    Storing store_add(const Publication &data, Answer *refusal, int64_t *row);
    bool make_room(size_t bytes);
    void add_resend_key(int64_t row, const Publication &data, int64_t now_ms);
    void resend_key_confirmed(int64_t row);
    void want_commit();
    void commit_store();
    void release_answered();
    bool commit_now();
    bool load_stored();
    void pump_stored();
    bool drain_allows(Time now);
    void on_drain_timer();
    void drop_row(int64_t row, size_t bytes, uint16_t share, Row why);
    uint16_t share_of(uint32_t uid);
    void count_store_by_uid();
    const Answer &refuse_share(UidUse &u, uint32_t uid, size_t bytes,
                               bool store);
    void store_failed(const char *doing, const std::string &why);
    void on_store_retry();
    void retry_removals();
    // A store without room: refusals and drops are logged at most once
    // per 10 s, with what happened since the last line.
    bool log_due(Burst *b)
    {
        return vantord::log_due(b, loop_.now());
    }
    void refused_for_room(size_t bytes);
    void forget_stored();
    void keep_unconfirmed();
    void count_attempt(const Outgoing *oldest);
    void set_aside(int64_t row, size_t bytes, uint16_t share,
                   const std::string &topic, const std::string &reason);
    void room_again();
    bool requeue_or_purge(bool requeue, const std::string &which,
                          std::string *reply);
    int64_t first_storing_row() const;

    Loop &loop_;
    const OutboxLimits limits_;
    Answerer &answerer_;
    Session *session_ = nullptr;

    bool up_ = false;
    SessionLimits session_limits_;
    List queue_;                     // queued
    List storing_;                   // storing
    List sent_;                      // sent, overdue, stored_sent: by sending
    List stored_queue_;              // stored_queued, in the store's order
    std::vector<Outgoing *> by_mid_; // with the broker, by message id
    Outgoing *head_ = nullptr;       // not answered yet, oldest first
    Outgoing *tail_ = nullptr;
    size_t unanswered_ = 0;
    size_t messages_ = 0;
    size_t bytes_ = 0;
    size_t in_window_ = 0;  // qos 1 and 2 with the broker
    size_t in_window2_ = 0; // of those, qos 2
    // The users', in a small flat table: a record finds its user's by its
    // share, set once.
    std::vector<UidUse> uses_;
    uint16_t last_share_ = 0;
    // A share's refusal: its text names the user and the limit, and lives
    // until the next (it is answered at once).
    char share_text_[256] = {};
    Answer share_refusal_ = Answer::acknowledged(false);
    Burst share_refusals_;

    // Calls into the outbox in progress (of the session, the loop, the
    // submitter); what the session tells meanwhile waits in told_ for the
    // outermost one to take in turn.
    unsigned calls_ = 0;
    std::vector<Told> told_;
    std::vector<Told> taking_; // told_ being taken, kept for its room
    // Answers given and not delivered yet, and records done with that are
    // freed once they are.
    std::vector<std::pair<Outgoing *, Answer>> answers_;
    std::vector<std::pair<Outgoing *, Answer>> delivering_;
    std::vector<Outgoing *> gone_;

    Loop::TimerId timer_ = 0;
    Time timer_at_{};
    bool restarting_ = false;
    std::string renew_why_; // renew_session's reason while it waits
    Time renew_until_{};    // a renewed session connects: new ones wait

    // The store, when there is one.
    Store *store_ = nullptr;
    StoreLimits store_limits_;
    int64_t (*wall_ms_)() = nullptr;
    bool commit_due_ = false;     // an end-of-turn commit is asked for
    int64_t cursor_ = 0;          // the last row read back in this session
    bool maybe_more_ = false;     // rows past cursor_ may wait in the store
    uint64_t store_messages_ = 0; // rows, those being stored included
    uint64_t store_bytes_ = 0;
    StoreNow store_counts_; // its counters
    Time store_error_logged_{};
    uint64_t dead_messages_ = 0; // the dead letters held
    uint64_t dead_bytes_ = 0;
    int64_t keys_purged_ms_ = 0; // wall clock of the last purge of keys
    // Rows from this id on were answered and the answers are not written
    // yet: not read back until release_answered(), which deliver() queues
    // once release_due_.
    int64_t held_from_ = INT64_MAX;
    bool release_due_ = false;
    size_t refused_bytes_ = 0; // the last refused for lack of room; 0: none
    Burst refusals_, drops_;
    Burst dead_full_; // removed: the dead letters held store-max-bytes
    bool hold_stored_ = false;
    // The pace of stored rows (drain_rate): the next may go at drain_at_,
    // and drain_timer_ wakes the pump then.
    Time drain_at_{};
    Loop::TimerId drain_timer_ = 0;
    // A store that could not write tries again on this timer: removals
    // whose commit failed wait in unremoved_ (row and bytes), those of
    // the open transaction in removing_.
    Loop::TimerId retry_timer_ = 0;
    bool load_stalled_ = false; // rows are read back again after it
    struct Removal {
        int64_t row;
        size_t bytes;
        uint16_t share;         // its user's place in uses_
        bool confirmed = false; // a qos 2 row's: its key marked with it
    };
    std::vector<Removal> removing_, unremoved_;
    size_t removing_bytes_ = 0;
};

} // namespace vantord

#endif
