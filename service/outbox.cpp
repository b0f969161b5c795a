// Design notes
//
// Every publication a client hands vantord is an Outgoing here from the
// moment it is accepted until vantord is done with it, and is answered
// exactly once. Its state says where it is and what it counts in:
//
//   state          list           answered  messages_  window   row
//   queued         queue_         no        yes        -        -
//   storing        storing_       no        yes        -        added
//   sent           sent_          no        yes        yes      -
//   overdue        sent_          yes       yes        yes      -
//   stored_queued  stored_queue_  yes       -          -        yes
//   stored_sent    sent_          yes       -          yes      yes
//
// "answered" is membership of the unanswered list (head_, unanswered_),
// "window" of by_mid_ and of in_window_ / in_window2_ (qos 1 and 2), and
// messages_ and bytes_ count the records held in memory, qos 0 included
// until written: they bound the memory, libmosquitto's copies included.
// The transitions:
//
//   fresh  -> queued | storing | sent      (submit)
//   fresh  -> stored_queued                (read back from the store)
//   queued -> sent | gone                  (sent; withdrawn at its deadline)
//   storing -> gone                        (committed: answered as stored)
//   sent   -> overdue                      (answered at its deadline)
//   sent   -> storing                      (kept: its session ended)
//   sent, overdue -> gone                  (confirmed, refused, lost)
//   stored_queued -> stored_sent | gone    (sent; expired, dropped, forgotten)
//   stored_sent -> gone                    (confirmed, refused, lost)
//
// move() makes every one of them, and is the only code that changes a
// state, links a record into a list or out of one, or changes a counter;
// check() recounts them from the lists (and, once the store's changes
// are committed, the store's counts from the store). A record that leaves
// the unanswered states hands its answer to answers_, and a record that
// goes waits in gone_: both are taken by deliver(), so the Answerer always
// reads a live record.
//
// Answers never come from inside the call that asked. Every call into
// the outbox runs as a Call; what the session tells while one is in
// progress (libmosquitto writes qos 0 at once and reports it before
// publish returns; a restart ends the session at once) waits in told_,
// and the outermost Call takes it in turn once its own work is done. The
// answers wait until deliver(): the calls of the session and of the loop
// end with it, and the request handler calls it once submit has returned,
// so that they reach the server before its end-of-turn write.
//
// Invariants:
// - Records leave the queue in arrival order; the queue's head goes out
//   only while the session is up, when the window has room (qos 1 and 2)
//   and the session's next message id is not held by a record with the
//   broker, so an id is never reused while the broker may still answer it.
// - Each session starts with nothing with the broker: session_down()
//   answers and drops every one (or, with a store, stores those not
//   answered yet), and libmosquitto's client dies with the session, so
//   nothing answered is ever sent again.
// - Deadlines follow arrival order (the same delay for all), so the
//   unanswered list is also deadline order and one timer serves it.
//
// A renewal (renew_session: new TLS files) ends the session without a
// loss: while renew_why_ is set nothing more is sent (can_send), what
// comes is queued or stored as behind a full window, and once nothing is
// with the broker (sent_ empty) the session is restarted; until the next
// session is up, within a publication's answer_after (renew_until_), new
// ones are queued rather than refused as "not connected". A session that
// ends on its own ends the wait.
//
// The store's part (use_store) sits beside the live path, below, and
// goes through the same transitions. A qos 1 or 2 publication (qos 0 too
// with store-qos0) that cannot go out at once, because the session is
// down, the window is full or stored ones wait before it, is added to the
// store's open transaction instead (storing) and answered as stored once
// the end-of-turn commit made it durable; it then leaves memory. Rows
// are read back in id order, a batch at a time (stored_queued), and sent
// through the same window ahead of anything new. Further invariants:
// - While any row waits in the store (or is being stored), new storable
//   publications are stored too, so that they cannot overtake it.
// - With a store, a qos 1 or 2 one sent straight out keeps a copy of its
//   payload until the broker confirms it (the path without a store stays
//   copy-free; bytes_ counts it once, so with a store the window's records
//   may take up to twice what it says). Should the session end first and
//   it is not answered yet (sent, not overdue: an answer given stands), it
//   becomes storing in place of the lost answer, with its row among the
//   others in order of acceptance, and goes out again first
//   (keep_unconfirmed()).
// - With a store, every qos 2 publication goes through it, connected or
//   not, with the request it came by (add_resend_key: the store's
//   resend_keys, marked confirmed by move() when its row is delivered,
//   and again with its removal should a failed commit undo both),
//   so that a resend of it to a later vantord is answered from the store
//   (Requests::recall).
// - The rows a commit answered (from held_from_ on) are not read back
//   until those answers are written: deliver() queues release_answered()
//   behind the server's end-of-turn write of them. A client left without
//   an answer by a vantord that died resends only what no broker has
//   seen.
// - A row is removed from the store only when the broker confirmed it
//   (or refused it, or it expired or was dropped to make room, each
//   counted and logged): drop_row() does it, for move() and for the rows
//   make_room() drops unread. A session that ends leaves its rows in
//   place, and the next session reads them back from the first.
// - store_messages_ and store_bytes_ count rows, those being stored
//   included: a record adds its row when it becomes storing, and
//   drop_row() takes one away; a failed commit reads them back from the
//   store.
// - With a drain rate, stored rows go out no faster than it, paced by one
//   timer: drain_at_ is when the next may go, and each one sent moves it
//   a period on. A pump that comes late (within kDrainSlack) sends what
//   is due, one that comes later starts the pace anew from now, so that
//   no burst builds up while nothing is sent, in a session or between
//   sessions. Live publications are not paced; while rows wait they are
//   stored behind them (above) and so go at the same pace.
// - Each user's part (uses_, one UidUse per uid seen, a record pointing
//   at its user's by its share) moves with the totals, in move() and
//   drop_row(): outbox_* with messages_ and bytes_, store_* with
//   store_messages_ and store_bytes_ (seeded from the store's rows by uid
//   when it is opened, read again with them when a commit fails). A
//   user's share (outbox-max-bytes-per-uid, store-max-bytes-per-uid)
//   refuses its publications only; the others' room is untouched, and a
//   share never makes room with drop-oldest. The table is flat and
//   bounded (kMaxUids): a user with nothing held gives its place up when
//   the table is full; past that, the rest share the last place, and
//   stay in it while it holds anything (what they hold is counted there).
// - A publication's MQTT 5 properties (props, encoded once at acceptance,
//   properties.h) go with its record and its row and count in bytes; its
//   own message expiry counts down in the store as store-max-age does: at
//   its turn to be sent (pump_stored), one whose expiry has passed goes
//   unsent as expired, and one sent carries the shorter time left of the
//   two. A live one is sent within answer_after of its acceptance and
//   carries its expiry as it was given.
// - A store that refused a publication for lack of room (store-full=
//   refuse) refuses, and says so in takes_offline() and store_now().full,
//   until a row that goes leaves room for one that size (refused_bytes_),
//   or none is left to go;
//   refusals and drop-oldest's drops are logged once per 10 s at most
//   (log_due), with the count since the last line.
// - Dead letters. A session the broker ended (session_down's hung_up:
//   what BrokerSession can tell from libmosquitto, a DISCONNECT, a close
//   or a reset from the broker's end, not our stop or restart nor the
//   network's silence) counts one attempt on the row of its oldest
//   unconfirmed publication, a stored one or one kept from that session
//   (count_attempt(), in the row: it outlives vantord). A row read back
//   with store-max-attempts is set aside instead of queued
//   (load_stored()); one the broker refuses with an MQTT 5 reason code is
//   set aside when refused (published()). set_aside() is the one place a
//   row becomes a dead letter: it leaves the store's rows and counts
//   (store_messages_, store_bytes_) for dead_messages_ and dead_bytes_,
//   and is logged once. The dead letters' pages count in the files'
//   room like the rows', and they hold at most a quarter (kDeadShare) of
//   store-max-bytes of topics, payloads and properties: past that a row
//   to set aside is removed instead, logged once per 10 s with a count,
//   so that a peer whose publications the broker refuses cannot take the
//   others' room. A
//   record never is a dead letter: the row goes,
//   the record goes its usual way (gone, its row kept). Requeued dead
//   letters are new rows at the end, read back like any others.
//
// - The store's room is its files' (Store::room_for: database pages and
//   log, within store-max-bytes); store_bytes_ counts topics and payloads
//   for the stats.
// - A store that could not write (a full disk, say) is tried again by one
//   timer (on_store_retry, once a second while writes fail): its log is
//   checkpointed, rows read back again (load_stalled_ holds them until
//   then), and removals whose commit failed made again. Those rows were
//   delivered: they wait in unremoved_, are not counted in
//   store_messages_ and are never read back to be sent again. Their ids
//   are the rows' as last committed: before rows move (make_gap) or are
//   counted again in a transaction, they are removed in it first.
// - A burst of confirmations is removed in commits of at most
//   Store::commit_bytes() of rows, and a batch read back is at most
//   kLoadBytes, so that no commit takes more of the log than it allows.
#include "outbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <mosquitto.h>

#include "dedup.h"
#include "log.h"
#include "properties.h"
#include "store.h"

namespace vantord
{

namespace wire = vantor::wire;

namespace
{

const Answer kNotConnected =
    Answer::error(wire::kErrNotConnected, "not connected to the MQTT broker");
const Answer kFull = Answer::error(
    wire::kErrUnconfirmed,
    "vantord is overloaded: its outbox is full; nothing was published",
    Outcome::overloaded);
const Answer kWithdrawnDown = Answer::error(
    wire::kErrNotConnected,
    "the connection to the MQTT broker was not back within 2500 ms; the "
    "publication was not sent, nothing was published",
    Outcome::withdrawn);
const Answer kWithdrawnBusy = Answer::error(
    wire::kErrUnconfirmed,
    "vantord is overloaded: the publication waited 2500 ms behind others "
    "and was not sent; nothing was published",
    Outcome::withdrawn);
const Answer kTimedOut = Answer::error(
    wire::kErrUnconfirmed,
    "the broker has not confirmed the publication within 2500 ms; vantord "
    "answers before the client's 3000 ms receive timeout (the message may "
    "still be delivered)");
const Answer kLost = Answer::error(
    wire::kErrUnconfirmed,
    "the connection to the MQTT broker was lost before it confirmed the "
    "publication (it may still be delivered)",
    Outcome::lost);

const Answer kStoreFull = Answer::error(
    wire::kErrUnconfirmed,
    "vantord's store is full (store-max-bytes); nothing was published",
    Outcome::store_full);
const Answer kNotStoredDown =
    Answer::error(wire::kErrNotConnected,
                  "not connected to the MQTT broker, and vantord could not "
                  "store the publication (see its log); nothing was published",
                  Outcome::not_stored);
const Answer kNotStoredBusy =
    Answer::error(wire::kErrUnconfirmed,
                  "vantord is overloaded and could not store the publication "
                  "(see its log); nothing was published",
                  Outcome::not_stored);

// Rows read back from the store at a time, and their topics' and
// payloads' bytes at most (beyond one row).
constexpr size_t kLoadBatch = 256;
constexpr size_t kLoadBytes = 64 * 1024;

// How late a paced row may go and keep the pace's schedule: a loop that
// wakes this much after a row was due sends what it owes since.
constexpr std::chrono::milliseconds kDrainSlack{10};

// How soon a store that could not write tries again.
constexpr std::chrono::milliseconds kStoreRetry{1000};

// Entries the vectors of answers and of records done with keep room for
// between turns.
constexpr size_t kKeepRoom = 1024;

int64_t system_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A live one goes within answer_after of its acceptance: its own expiry
// is sent as it was asked for. (A stored one's is counted down.)
uint32_t live_expiry(const Outgoing &o)
{
    return o.props.empty() ? 0 : props_expiry(o.props);
}

Answer refused_by_client(int rc)
{
    switch (rc) {
    case MOSQ_ERR_NO_CONN:
        return kNotConnected;
    case MOSQ_ERR_NOMEM:
        return Answer::error(wire::kErrUnconfirmed,
                             "vantord is overloaded: out of memory",
                             Outcome::overloaded);
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET:
        return Answer::error(wire::kErrInvalid,
                             "payload too large for the MQTT broker");
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
        return Answer::error(wire::kErrInvalid,
                             "the MQTT broker does not support this qos");
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_MALFORMED_UTF8:
        return Answer::error(wire::kErrInvalid,
                             "the MQTT client refused the topic");
    case MOSQ_ERR_NOT_SUPPORTED:
        return Answer::error(wire::kErrInvalid,
                             "the MQTT broker does not take retained "
                             "messages");
    case MOSQ_ERR_MALFORMED_PACKET:
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_DUPLICATE_PROPERTY:
        return Answer::error(wire::kErrInvalid,
                             "the MQTT client refused the publication's MQTT "
                             "5 properties");
    default:
        return Answer::error(wire::kErrUnconfirmed,
                             "the connection to the MQTT broker failed while "
                             "sending the publication (it may not be "
                             "delivered)",
                             Outcome::lost);
    }
}

// What each state counts in (see the table above).
struct Traits {
    bool memory;     // messages_ and bytes_
    bool unanswered; // the unanswered list
    bool broker;     // by_mid_ and the window
};

constexpr Traits kTraits[] = {
    {false, false, false}, // fresh
    {true, true, false},   // queued
    {true, true, false},   // storing
    {true, true, true},    // sent
    {true, false, true},   // overdue
    {false, false, false}, // stored_queued
    {false, false, true},  // stored_sent
    {false, false, false}, // gone
};
constexpr size_t kStates = sizeof kTraits / sizeof kTraits[0];
static_assert(kStates == static_cast<size_t>(Outgoing::State::gone) + 1,
              "one row per state");

const Traits &traits(Outgoing::State s)
{
    return kTraits[static_cast<size_t>(s)];
}

} // namespace

// A call into the outbox. The outermost one, once its own work is done,
// takes what the session told meanwhile.
class Outbox::Call
{
  public:
    explicit Call(Outbox &outbox) : outbox_(outbox)
    {
        outbox_.calls_++;
    }
    ~Call()
    {
        if (outbox_.calls_ == 1)
            outbox_.settle();
        outbox_.calls_--;
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

  private:
    Outbox &outbox_;
};

void Outbox::List::push_back(Outgoing *o)
{
    o->link_prev = tail;
    o->link_next = nullptr;
    (tail != nullptr ? tail->link_next : head) = o;
    tail = o;
    size++;
}

void Outbox::List::erase(Outgoing *o)
{
    (o->link_prev != nullptr ? o->link_prev->link_next : head) = o->link_next;
    (o->link_next != nullptr ? o->link_next->link_prev : tail) = o->link_prev;
    o->link_prev = o->link_next = nullptr;
    size--;
}

Outbox::Outbox(Loop &loop, const OutboxLimits &limits, Answerer &answerer)
    : loop_(loop), limits_(limits), answerer_(answerer), by_mid_(65536),
      wall_ms_(system_ms)
{
    // Never moved once made: a place is found by its index.
    uses_.reserve(kMaxUids);
}

void Outbox::use_store(Store &store, const StoreLimits &limits)
{
    store_ = &store;
    store_limits_ = limits;
    store_messages_ = store.opened_with().messages;
    store_bytes_ = store.opened_with().bytes;
    maybe_more_ = store_messages_ > 0;
    dead_messages_ = store.opened_dead().messages;
    dead_bytes_ = store.opened_dead().bytes;
    store_counts_.enabled = true;
    store.set_bound(limits.max_bytes);
    count_store_by_uid();
}

Outbox::~Outbox()
{
    if (timer_ != 0)
        loop_.cancel(timer_);
    if (drain_timer_ != 0)
        loop_.cancel(drain_timer_);
    if (retry_timer_ != 0)
        loop_.cancel(retry_timer_);
    // What the broker confirmed since the last turn is removed for good,
    // and so is what a failed commit left for the retry.
    std::string why;
    if (store_ != nullptr && storing_.size == 0) {
        for (const Removal &r : unremoved_) {
            if (!store_->remove(r.row, &why) ||
                (r.confirmed && !store_->key_confirmed(r.row, &why)))
                break;
        }
    }
    if (store_ != nullptr && store_->in_transaction() && storing_.size == 0 &&
        !store_->commit(&why))
        log(Level::error, "store: the last changes were not saved: %s",
            why.c_str());
    for (List *l : {&queue_, &storing_, &sent_, &stored_queue_}) {
        for (Outgoing *o = l->head; o != nullptr;) {
            Outgoing *next = o->link_next;
            delete o;
            o = next;
        }
    }
    for (Outgoing *o : gone_)
        delete o;
}

// ------------------------------------------------------------ the states

Outbox::List Outbox::*Outbox::list_of(State s)
{
    switch (s) {
    case State::queued:
        return &Outbox::queue_;
    case State::storing:
        return &Outbox::storing_;
    case State::sent:
    case State::overdue:
    case State::stored_sent:
        return &Outbox::sent_;
    case State::stored_queued:
        return &Outbox::stored_queue_;
    case State::fresh:
    case State::gone:
        break;
    }
    return nullptr;
}

void Outbox::move(Outgoing *o, State to, const Answer *answer, Row row)
{
    const Traits &was = traits(o->state);
    const Traits &is = traits(to);
    List Outbox::*from_list = list_of(o->state);
    List Outbox::*to_list = list_of(to);
    if (from_list != to_list) {
        if (from_list != nullptr)
            (this->*from_list).erase(o);
        if (to_list != nullptr)
            (this->*to_list).push_back(o);
    }
    if (was.memory != is.memory) {
        UidUse &u = uses_[o->share];
        if (is.memory) {
            messages_++;
            bytes_ += o->bytes;
            u.outbox_messages++;
            u.outbox_bytes += o->bytes;
        } else {
            messages_--;
            bytes_ -= o->bytes;
            u.outbox_messages--;
            u.outbox_bytes -= o->bytes;
        }
    }
    if (was.unanswered != is.unanswered) {
        if (is.unanswered) {
            o->prev = tail_;
            o->next = nullptr;
            (tail_ != nullptr ? tail_->next : head_) = o;
            tail_ = o;
            unanswered_++;
        } else {
            (o->prev != nullptr ? o->prev->next : head_) = o->next;
            (o->next != nullptr ? o->next->prev : tail_) = o->prev;
            o->prev = o->next = nullptr;
            unanswered_--;
            answers_.emplace_back(o, *answer);
        }
    }
    if (was.broker != is.broker) {
        // Filed under the id send() took for it before it is handed over;
        // out of the window once the broker is done with it.
        if (is.broker) {
            by_mid_[o->mid] = o;
            in_window_ += o->sent_qos > 0 ? 1 : 0;
            in_window2_ += o->sent_qos == 2 ? 1 : 0;
        } else {
            if (by_mid_[o->mid] == o)
                by_mid_[o->mid] = nullptr;
            in_window_ -= o->sent_qos > 0 ? 1 : 0;
            in_window2_ -= o->sent_qos == 2 ? 1 : 0;
        }
    }
    if (to == State::storing) {
        store_messages_++;
        store_bytes_ += o->bytes;
        uses_[o->share].store_messages++;
        uses_[o->share].store_bytes += o->bytes;
    } else if (to == State::stored_sent && o->sent_before) {
        store_counts_.redelivered++;
    } else if (to == State::gone) {
        if (row != Row::kept)
            drop_row(o->row, o->bytes, o->share, row);
        if (row == Row::delivered && o->qos == 2) {
            removing_.back().confirmed = true;
            resend_key_confirmed(o->row);
        }
        gone_.push_back(o);
    }
    o->state = to;
}

size_t Outbox::count(State s) const
{
    size_t n = 0;
    for (const List *l : {&queue_, &storing_, &sent_, &stored_queue_}) {
        for (const Outgoing *o = l->head; o != nullptr; o = o->link_next)
            n += o->state == s ? 1 : 0;
    }
    if (s == State::gone)
        n = gone_.size();
    return n;
}

std::string Outbox::check() const
{
    size_t messages = 0, bytes = 0, unanswered = 0, window = 0, window2 = 0;
    std::string bad;
    auto expect = [&bad](bool ok, const char *what) {
        if (!ok && bad.empty())
            bad = what;
    };
    for (const List *l : {&queue_, &storing_, &sent_, &stored_queue_}) {
        size_t n = 0;
        for (const Outgoing *o = l->head; o != nullptr; o = o->link_next) {
            n++;
            const Traits &t = traits(o->state);
            List Outbox::*want = list_of(o->state);
            expect(want != nullptr && &(this->*want) == l,
                   "a record in the list of another state");
            messages += t.memory ? 1 : 0;
            bytes += t.memory ? o->bytes : 0;
            if (t.broker) {
                expect(by_mid_[o->mid] == o,
                       "one with the broker not filed under its id");
                window += o->sent_qos > 0 ? 1 : 0;
                window2 += o->sent_qos == 2 ? 1 : 0;
            }
            unanswered += t.unanswered ? 1 : 0;
        }
        expect(n == l->size, "a list's size");
    }
    size_t linked = 0;
    for (const Outgoing *o = head_; o != nullptr; o = o->next) {
        expect(traits(o->state).unanswered, "an answered one unanswered");
        expect(o->next == nullptr || o->deadline <= o->next->deadline,
               "the unanswered list out of deadline order");
        linked++;
    }
    expect(linked == unanswered && unanswered == unanswered_, "unanswered_");
    expect(messages == messages_, "messages_");
    expect(bytes == bytes_, "bytes_");
    expect(window == in_window_, "in_window_");
    expect(window2 == in_window2_, "in_window2_");
    expect(store_ != nullptr || store_messages_ == 0, "store_messages_");
    // Each user's, recounted where the records say, summed where only
    // the store does.
    std::vector<UidUse> uses(uses_.size());
    for (const List *l : {&queue_, &storing_, &sent_, &stored_queue_}) {
        for (const Outgoing *o = l->head; o != nullptr; o = o->link_next) {
            expect(o->share < uses_.size(), "a record's share");
            if (o->share >= uses_.size() || !traits(o->state).memory)
                continue;
            uses[o->share].outbox_messages++;
            uses[o->share].outbox_bytes += o->bytes;
        }
    }
    uint64_t store_messages = 0, store_bytes = 0;
    for (size_t i = 0; i < uses_.size(); i++) {
        expect(uses[i].outbox_messages == uses_[i].outbox_messages &&
                   uses[i].outbox_bytes == uses_[i].outbox_bytes,
               "a user's outbox counts");
        store_messages += uses_[i].store_messages;
        store_bytes += uses_[i].store_bytes;
    }
    expect(store_messages == store_messages_ && store_bytes == store_bytes_,
           "the users' store counts");
    if (store_ != nullptr && !store_->in_transaction())
        check_store(&bad);
    return bad;
}

// With every change committed, the counts against the store's own: its
// rows but the removals that wait, each user's likewise, and the dead
// letters.
void Outbox::check_store(std::string *bad) const
{
    auto expect = [bad](bool ok, const char *what) {
        if (!ok && bad->empty())
            *bad = what;
    };
    std::vector<UidUse> want(uses_);
    uint64_t messages = store_messages_, bytes = store_bytes_;
    for (const Removal &r : unremoved_) {
        messages++;
        bytes += r.bytes;
        if (r.share < want.size()) {
            want[r.share].store_messages++;
            want[r.share].store_bytes += r.bytes;
        }
    }
    StoreDepth d;
    std::string why;
    expect(store_->depth(&d, &why) && d.messages == messages &&
               d.bytes == bytes,
           "store_messages_ against the store's rows");
    expect(store_->dead_depth(&d, &why) && d.messages == dead_messages_ &&
               d.bytes == dead_bytes_,
           "dead_messages_ against the store's dead letters");
    std::vector<UidUse> uses(uses_.size());
    std::vector<std::pair<uint32_t, StoreDepth>> depths;
    expect(store_->depth_by_uid(&depths, &why), "the store's rows by user");
    for (const auto &u : depths) {
        // A user without a place of its own shares the last one.
        size_t i = 0;
        while (i < uses_.size() && uses_[i].uid != u.first)
            i++;
        if (i == uses_.size())
            i = uses_.size() - 1;
        expect(i < uses.size(), "a user's stored rows without a place");
        if (i >= uses.size())
            continue;
        uses[i].store_messages += u.second.messages;
        uses[i].store_bytes += u.second.bytes;
    }
    for (size_t i = 0; i < uses_.size(); i++)
        expect(uses[i].store_messages == want[i].store_messages &&
                   uses[i].store_bytes == want[i].store_bytes,
               "a user's store counts against the store's rows");
}

// ------------------------------------------------------ calls and answers

// Takes what the session told while a call was in progress, in the order
// told; what that sends may be told of in turn.
void Outbox::settle()
{
    while (!told_.empty()) {
        taking_.clear();
        taking_.swap(told_);
        for (const Told &t : taking_) {
            if (t.down)
                down(t.reason != 0);
            else
                published(t.mid, t.reason);
        }
        pump();
        renew_if_drained();
    }
}

void Outbox::renew_session(const std::string &why)
{
    {
        Call call(*this);
        if (!up_)
            return; // the next session is a new one anyway
        renew_why_ = why;
        renew_if_drained();
    }
    deliver();
}

// With nothing left with the broker, the session renew_session waits for
// ends; what was held back goes out in the next one.
void Outbox::renew_if_drained()
{
    if (renew_why_.empty() || !up_ || sent_.size != 0)
        return;
    std::string why;
    why.swap(renew_why_);
    renew_until_ = loop_.now() + limits_.answer_after;
    session_->restart(why);
}

bool Outbox::idle_for_broker() const
{
    return up_ && session_ != nullptr && session_->up() && renew_why_.empty() &&
           queue_.size == 0 && store_idle() &&
           by_mid_[session_->next_mid()] == nullptr;
}

void Outbox::deliver()
{
    if (calls_ > 0)
        return;
    while (!answers_.empty()) {
        delivering_.clear();
        delivering_.swap(answers_);
        for (const auto &a : delivering_)
            answerer_.answered(*a.first, a.second);
    }
    delivering_.clear();
    for (Outgoing *o : gone_)
        delete o;
    gone_.clear();
    // Queued after the tasks that write the answers just delivered.
    if (release_due_) {
        release_due_ = false;
        loop_.at_turn_end([this] { release_answered(); });
    }
    // A burst (a deadline or a lost session answers thousands at once)
    // leaves these with room for all of it: given back, so that the heap
    // can shrink once the burst is over.
    if (gone_.capacity() > kKeepRoom || delivering_.capacity() > kKeepRoom) {
        std::vector<std::pair<Outgoing *, Answer>>().swap(answers_);
        std::vector<std::pair<Outgoing *, Answer>>().swap(delivering_);
        std::vector<Outgoing *>().swap(gone_);
        std::vector<Told>().swap(told_);
        std::vector<Told>().swap(taking_);
    }
}

// ------------------------------------------------------------- live path

bool Outbox::submit(std::unique_ptr<Outgoing> pub, const Publication &data,
                    Answer *refusal)
{
    Call call(*this);
    bool connected = up_ && session_ != nullptr && session_->up();
    bool storable = store_ != nullptr && (data.qos > 0 || store_limits_.qos0);
    // While a renewed session connects, what comes waits for it (within
    // its deadline) rather than being refused.
    bool renewing =
        !connected && renew_until_ != Time{} && loop_.now() < renew_until_;
    if (!connected && !storable && !renewing) {
        *refusal = kNotConnected;
        return false;
    }
    size_t bytes = data.topic_len + data.payload_len + data.props_len;
    if (messages_ >= limits_.max_messages ||
        bytes_ + bytes > limits_.max_bytes) {
        *refusal = kFull;
        return false;
    }
    Outgoing *o = pub.get();
    o->share = share_of(data.uid);
    UidUse &u = uses_[o->share];
    if (limits_.max_bytes_per_uid != 0 &&
        u.outbox_bytes + bytes > limits_.max_bytes_per_uid) {
        *refusal = refuse_share(u, data.uid, bytes, false);
        return false;
    }
    o->qos = static_cast<uint8_t>(data.qos);
    o->sent_qos =
        static_cast<uint8_t>(std::min<int>(o->qos, session_limits_.max_qos));
    // Straight out when it can go at once; otherwise into the store when
    // it is one to store.
    // With a store, qos 2 always goes through it, with the request it came
    // by: a resend that reaches a later vantord finds it there.
    bool direct = connected && queue_.size == 0 && store_idle() &&
                  can_send(*o) && !(store_ != nullptr && o->qos == 2);
    int64_t row = 0;
    if (!direct && storable) {
        switch (store_add(data, refusal, &row)) {
        case Storing::added:
            break;
        case Storing::refused:
            return false;
        case Storing::failed:
            if (!connected) {
                *refusal = kNotStoredDown;
                return false;
            }
            // The broker is there: held in memory, as without a store.
            break;
        }
    }

    pub.release();
    o->retain = data.retain;
    o->uid = data.uid;
    o->topic.assign(data.topic, data.topic_len);
    if (data.props_len != 0)
        o->props.assign(static_cast<const char *>(data.props), data.props_len);
    o->bytes = bytes;
    o->deadline = loop_.now() + limits_.answer_after;
    if (row != 0) {
        o->row = row;
        move(o, State::storing);
    } else if (direct && !(storable && o->sent_qos > 0)) {
        // Straight from the request: no copy of the payload of our own.
        send(o, data.payload, data.payload_len, live_expiry(*o));
    } else if (direct) {
        // Straight out, with a copy to store should the session end before
        // the broker confirms it.
        o->payload.assign(static_cast<const char *>(data.payload),
                          data.payload_len);
        send(o, o->payload.data(), o->payload.size(), live_expiry(*o));
    } else {
        o->payload.assign(static_cast<const char *>(data.payload),
                          data.payload_len);
        move(o, State::queued);
    }
    arm_timer();
    return true;
}

bool Outbox::can_send(const Outgoing &o) const
{
    // The session may tell confirmations after its connection is gone and
    // before session_down (the acknowledgements read just before a reset):
    // what is queued then waits for the next session.
    if (!up_ || !session_->up() || !renew_why_.empty())
        return false;
    if (o.sent_qos > 0 && in_window_ >= session_limits_.window)
        return false;
    if (o.sent_qos == 2 && in_window2_ >= session_limits_.qos2_window)
        return false;
    return by_mid_[session_->next_mid()] == nullptr;
}

// Files o under the message id it will get, then hands it over. The
// filing comes first: the confirmation may be told before publish
// returns (and waits in told_ until the call in progress is done).
int Outbox::send(Outgoing *o, const void *payload, size_t len,
                 uint32_t expiry_s)
{
    o->mid = session_->next_mid();
    o->sent_qos =
        static_cast<uint8_t>(std::min<int>(o->qos, session_limits_.max_qos));
    o->sent_at = loop_.now();
    move(o, o->row != 0 ? State::stored_sent : State::sent);

    size_t told = told_.size();
    int got = 0;
    int rc = session_->publish(o->topic.c_str(), payload, len, o->sent_qos,
                               o->retain, expiry_s, o->props, &got);
    // With a store, a live one keeps its copy until the broker confirms
    // it: should the session end first, it is stored (keep_unconfirmed).
    if (store_ == nullptr || o->row != 0 || o->sent_qos == 0)
        std::string().swap(o->payload);

    if (rc != MOSQ_ERR_SUCCESS) {
        told_.resize(told);
        Answer refused = refused_by_client(rc);
        Row row = Row::kept;
        if (o->row != 0 && refused.code == wire::kErrInvalid) {
            // A stored one that this broker will never take: kept, it
            // would be tried again in every session.
            log(Level::warning,
                "removed a stored publication to '%s' from the store: %s",
                o->topic.c_str(), refused.text);
            row = Row::refused;
        }
        move(o, State::gone, &refused, row);
        return rc;
    }
    if (got != o->mid) {
        // The ids are no longer ours to predict: a new session sets that
        // right. This one's confirmations cannot be matched any more.
        log(Level::error,
            "the MQTT client used message id %d where %u was "
            "expected; starting a new session",
            got, static_cast<unsigned>(o->mid));
        told_.resize(told);
        session_->restart("message ids out of step");
    }
    return rc;
}

void Outbox::pump()
{
    while (queue_.head != nullptr) {
        Outgoing *o = queue_.head;
        o->sent_qos = static_cast<uint8_t>(
            std::min<int>(o->qos, session_limits_.max_qos));
        if (!can_send(*o))
            break;
        send(o, o->payload.data(), o->payload.size(), live_expiry(*o));
    }
    if (store_ != nullptr && queue_.size == 0)
        pump_stored();
}

void Outbox::session_up(const SessionLimits &limits)
{
    {
        Call call(*this);
        up_ = true;
        restarting_ = false;
        renew_until_ = Time{};
        session_limits_ = limits;
        if (session_limits_.window == 0)
            session_limits_.window = 1;
        if (session_limits_.qos2_window == 0)
            session_limits_.qos2_window = 1;
        pump();
        arm_timer();
    }
    deliver();
}

void Outbox::session_published(uint16_t mid, int reason)
{
    told_.push_back({mid, false, reason});
    {
        Call call(*this);
    }
    deliver();
}

void Outbox::session_down(bool hung_up)
{
    told_.push_back({0, true, hung_up ? 1 : 0});
    {
        Call call(*this);
    }
    deliver();
}

void Outbox::published(uint16_t mid, int reason)
{
    Outgoing *o = by_mid_[mid];
    if (o == nullptr)
        return;
    if (o->row != 0) {
        // A stored one the broker is done with: confirmed, or refused and
        // set aside.
        if (reason < 0x80) {
            move(o, State::gone, nullptr, Row::delivered);
            // A burst of confirmations is removed in several commits, so
            // that none of them takes more of the store's log than it
            // allows for.
            if (removing_bytes_ >= store_->commit_bytes())
                commit_now();
            return;
        }
        char why[160];
        std::snprintf(why, sizeof why,
                      "the broker refused it with reason code 0x%02x (%s)",
                      static_cast<unsigned>(reason),
                      mosquitto_reason_string(reason));
        store_counts_.refused_by_broker++;
        set_aside(o->row, o->bytes, o->share, o->topic, why);
        move(o, State::gone);
        return;
    }
    // MQTT 5 reason codes of 0x80 and above refuse the publication; MQTT
    // 3.1.1 has no way to refuse and always reports 0.
    Answer a = Answer::acknowledged(reason < 0x80);
    move(o, State::gone, &a);
}

void Outbox::down(bool hung_up)
{
    up_ = false;
    restarting_ = false;
    renew_why_.clear();
    // The one the broker may have hung up on: the oldest it has not
    // confirmed (a live one gets its row when kept, below).
    const Outgoing *oldest = nullptr;
    for (const Outgoing *o = sent_.head; o != nullptr && hung_up;
         o = o->link_next) {
        if (o->sent_qos > 0) {
            oldest = o;
            break;
        }
    }
    if (store_ != nullptr)
        keep_unconfirmed();
    if (oldest != nullptr && store_ != nullptr)
        count_attempt(oldest);
    while (sent_.head != nullptr)
        move(sent_.head, State::gone, &kLost);
    forget_stored();
    arm_timer();
}

std::string Outbox::oldest_unconfirmed_topic() const
{
    for (const Outgoing *o = sent_.head; o != nullptr; o = o->link_next) {
        if (o->sent_qos > 0)
            return o->topic;
    }
    return sent_.head != nullptr ? sent_.head->topic : std::string();
}

void Outbox::answer_all(const Answer &a)
{
    {
        Call call(*this);
        if (store_ != nullptr)
            commit_store();
        // What is left is queued or with the broker.
        while (head_ != nullptr)
            move(head_,
                 head_->state == State::queued ? State::gone : State::overdue,
                 &a);
    }
    deliver();
}

void Outbox::arm_timer()
{
    Time when = Time::max();
    if (head_ != nullptr)
        when = head_->deadline;
    if (sent_.head != nullptr && !restarting_)
        when = std::min(when, sent_.head->sent_at + limits_.stuck_after);
    if (when == Time::max())
        return;
    if (timer_ != 0 && timer_at_ <= when)
        return;
    if (timer_ != 0)
        loop_.cancel(timer_);
    timer_at_ = when;
    timer_ = loop_.at(when, [this] { on_timer(); });
}

void Outbox::on_timer()
{
    {
        Call call(*this);
        timer_ = 0;
        Time now = loop_.now();
        while (head_ != nullptr && head_->deadline <= now) {
            Outgoing *o = head_;
            switch (o->state) {
            case State::queued:
                move(o, State::gone, up_ ? &kWithdrawnBusy : &kWithdrawnDown);
                break;
            case State::sent:
                move(o, State::overdue, &kTimedOut);
                break;
            default:
                // Being stored, and its turn's commit not made yet (a
                // clock that jumped): made now, which answers it.
                commit_now();
                pump();
                break;
            }
        }
        if (sent_.head != nullptr && !restarting_ &&
            now - sent_.head->sent_at >= limits_.stuck_after) {
            restarting_ = true;
            std::string why =
                "the broker has not confirmed a publication to '" +
                sent_.head->topic + "' within " +
                std::to_string(limits_.stuck_after.count() / 1000) + " s";
            session_->restart(why);
        }
        arm_timer();
    }
    deliver();
}

// ------------------------------------------------------------- the store

Outbox::Storing Outbox::store_add(const Publication &data, Answer *refusal,
                                  int64_t *row)
{
    size_t bytes = data.topic_len + data.payload_len + data.props_len;
    UidUse &u = uses_[share_of(data.uid)];
    if (store_limits_.max_bytes_per_uid != 0 &&
        u.store_bytes + bytes > store_limits_.max_bytes_per_uid) {
        *refusal = refuse_share(u, data.uid, bytes, true);
        return Storing::refused;
    }
    if (!store_->room_for(bytes) &&
        (!store_limits_.drop_oldest || !store_->fits_empty(bytes) ||
         !make_room(bytes))) {
        *refusal = kStoreFull;
        refused_for_room(bytes);
        return Storing::refused;
    }
    std::string why;
    RowFields fields;
    fields.accepted_ms = wall_ms_();
    fields.qos = data.qos;
    fields.retain = data.retain;
    fields.uid = data.uid;
    fields.topic = data.topic;
    fields.topic_len = data.topic_len;
    fields.payload = data.payload;
    fields.payload_len = data.payload_len;
    fields.props = data.props;
    fields.props_len = data.props_len;
    bool added = store_->add(fields, row, &why);
    want_commit();
    if (!added) {
        *row = 0;
        store_failed("storing a publication", why);
        return Storing::failed;
    }
    if (data.qos == 2 && data.resend_key != 0)
        add_resend_key(*row, data, fields.accepted_ms);
    return Storing::added;
}

// Keeps the request a qos 2 row came by with the row, and lets the keys
// whose time is up go, once a second at most (the table holds a few
// seconds of them). A key that cannot be kept leaves the row without
// one: a resend to a later vantord would be published again.
void Outbox::add_resend_key(int64_t row, const Publication &data,
                            int64_t now_ms)
{
    ResendKey key;
    key.peer_key = data.resend_key;
    key.digest = data.digest;
    key.accepted_ms = now_ms;
    std::string why;
    if (!store_->add_key(row, key, &why))
        store_failed("keeping the request of a qos 2 publication", why);
    if (now_ms - keys_purged_ms_ < 1000)
        return;
    keys_purged_ms_ = now_ms;
    int64_t keep_ms =
        std::chrono::duration_cast<milliseconds>(Dedup::kRetention).count();
    if (!store_->purge_keys(now_ms - keep_ms, &why))
        store_failed("dropping the requests of old qos 2 publications", why);
}

// Drops the oldest rows that are neither with the broker nor being
// stored until bytes more fit in the store's files. False when they do
// not.
bool Outbox::make_room(size_t bytes)
{
    uint64_t freed = 0, dropped = 0;
    int64_t first_storing = first_storing_row();
    // Read back and not sent yet, or not read back at all: those may go.
    auto waiting = [this](int64_t row) -> Outgoing * {
        for (Outgoing *q = stored_queue_.head; q != nullptr; q = q->link_next) {
            if (q->row == row)
                return q;
        }
        return nullptr;
    };
    // Delivered rows whose removal waits for its retry make room first;
    // they are no longer counted, and never dropped.
    retry_removals();
    size_t ask = 64;
    std::vector<Store::OldRow> rows;
    while (!store_->room_for(bytes)) {
        rows.clear();
        std::string why;
        if (!store_->oldest(ask, &rows, &why)) {
            store_failed("finding the oldest stored publications", why);
            break;
        }
        bool progress = false;
        for (const Store::OldRow &r : rows) {
            if (r.id >= first_storing || store_->room_for(bytes))
                break;
            Outgoing *q = waiting(r.id);
            // At or below the cursor and not waiting: with the broker.
            if (q == nullptr && r.id <= cursor_)
                continue;
            if (q != nullptr)
                move(q, State::gone, nullptr, Row::dropped);
            else
                drop_row(r.id, r.bytes, share_of(r.uid), Row::dropped);
            freed += r.bytes;
            dropped++;
            progress = true;
        }
        if (!progress) {
            if (rows.size() < ask)
                break;
            ask *= 2;
        }
    }
    drops_.count += dropped;
    drops_.bytes += freed;
    if (drops_.count > 0 && log_due(&drops_)) {
        log(Level::warning,
            "store full (store-max-bytes %llu): dropped the %llu oldest "
            "stored publications (%llu bytes) to make room "
            "(store-full=drop-oldest)",
            static_cast<unsigned long long>(store_limits_.max_bytes),
            static_cast<unsigned long long>(drops_.count),
            static_cast<unsigned long long>(drops_.bytes));
        drops_.count = 0;
        drops_.bytes = 0;
    }
    return store_->room_for(bytes);
}

// A resend of the request the qos 2 row came by is answered as confirmed
// from now on; in the transaction that removes the row.
void Outbox::resend_key_confirmed(int64_t row)
{
    std::string why;
    if (!store_->key_confirmed(row, &why))
        store_failed("marking the request of a qos 2 publication", why);
}

// Removes a row for good, and counts why.
void Outbox::drop_row(int64_t row, size_t bytes, uint16_t share, Row why)
{
    std::string text;
    removing_.push_back({row, bytes, share});
    removing_bytes_ += bytes;
    if (!store_->remove(row, &text))
        store_failed("removing a stored publication", text);
    store_messages_--;
    store_bytes_ -= bytes;
    uses_[share].store_messages--;
    uses_[share].store_bytes -= bytes;
    room_again();
    switch (why) {
    case Row::kept:
        break;
    case Row::delivered:
        store_counts_.delivered++;
        break;
    case Row::refused:
        store_counts_.refused_by_broker++;
        break;
    case Row::expired:
        store_counts_.expired++;
        break;
    case Row::dropped:
        store_counts_.dropped++;
        break;
    }
    want_commit();
}

// A row left: a store that refused for lack of room may have it again.
void Outbox::room_again()
{
    if (refused_bytes_ != 0 && !refusing()) {
        log(Level::notice,
            "store: room again (its files take %llu bytes of store-max-bytes "
            "%llu); %llu more publications were refused for lack of it",
            static_cast<unsigned long long>(store_->file_bytes()),
            static_cast<unsigned long long>(store_limits_.max_bytes),
            static_cast<unsigned long long>(refusals_.count));
        refused_bytes_ = 0;
        refusals_ = Burst();
    }
}

void Outbox::want_commit()
{
    if (commit_due_ || !store_->in_transaction())
        return;
    commit_due_ = true;
    loop_.at_turn_end([this] {
        if (!commit_due_)
            return;
        {
            Call call(*this);
            commit_store();
        }
        deliver();
    });
}

// The rows a commit answered are held back until those answers are
// written: the server writes them at the end of this turn, in a task
// that the answers' delivery queued before this one. Should vantord die
// in between, a client that was told nothing resends a request whose
// publication no broker has seen.
void Outbox::release_answered()
{
    {
        Call call(*this);
        if (held_from_ != INT64_MAX) {
            held_from_ = INT64_MAX;
            maybe_more_ = true;
        }
        pump();
        arm_timer();
    }
    deliver();
}

void Outbox::commit_store()
{
    commit_now();
    pump();
    arm_timer();
}

// Commits the open transaction and answers what was being stored.
bool Outbox::commit_now()
{
    commit_due_ = false;
    std::string why;
    bool ok = store_->commit(&why);
    if (!ok) {
        store_failed("saving the store's changes", why);
        // None of the turn's changes happened: the counts are read again,
        // less the rows delivered whose removal waits for another try.
        unremoved_.insert(unremoved_.end(), removing_.begin(), removing_.end());
        StoreDepth d;
        if (store_->depth(&d, &why)) {
            store_messages_ = d.messages;
            store_bytes_ = d.bytes;
            count_store_by_uid();
            for (const Removal &u : unremoved_) {
                store_messages_ -= store_messages_ > 0 ? 1 : 0;
                store_bytes_ -= std::min<uint64_t>(store_bytes_, u.bytes);
                UidUse &use = uses_[u.share];
                use.store_messages -= use.store_messages > 0 ? 1 : 0;
                use.store_bytes -= std::min<uint64_t>(use.store_bytes, u.bytes);
            }
        }
        if (store_->dead_depth(&d, &why)) {
            dead_messages_ = d.messages;
            dead_bytes_ = d.bytes;
        }
    }
    removing_.clear();
    removing_bytes_ = 0;
    // Emptied: the log's file gives its space back.
    if (ok && store_messages_ == 0 && unremoved_.empty() &&
        !store_->checkpoint(true, &why))
        store_failed("truncating the store's log", why);
    if (ok && storing_.size > 0) {
        maybe_more_ = true;
        held_from_ = std::min(held_from_, first_storing_row());
        release_due_ = true;
    }
    const Answer kept = Answer::kept();
    const Answer &a = ok ? kept : up_ ? kNotStoredBusy : kNotStoredDown;
    // One kept from a lost session was sent: not "nothing was published".
    while (storing_.head != nullptr)
        move(storing_.head, State::gone,
             ok || !storing_.head->sent_before ? &a : &kLost);
    return ok;
}

// The lowest row being stored: those a lost session kept come after
// newer rows in storing_, with lower ids.
int64_t Outbox::first_storing_row() const
{
    int64_t first = INT64_MAX;
    for (const Outgoing *o = storing_.head; o != nullptr; o = o->link_next)
        first = std::min(first, o->row);
    return first;
}

// The session ended: what it sent and the broker has not confirmed, not
// answered yet and with its payload at hand, is stored rather than
// answered as lost, and answered as stored once committed. Its rows go
// where they were accepted: after the rows sent before the first of them
// (every older row had been sent when it went straight out), before the
// rows stored since, which move up to make room. Marked as sent: the
// broker may have it, so it counts as redelivered when sent again. What
// does not fit within store-max-bytes is answered as lost, as without a
// store.
void Outbox::keep_unconfirmed()
{
    std::vector<Outgoing *> keep;
    int64_t after = 0;
    uint64_t bytes = 0;
    for (Outgoing *o = sent_.head; o != nullptr; o = o->link_next) {
        if (o->state == State::stored_sent && keep.empty())
            after = std::max(after, o->row);
        if (o->state != State::sent || o->sent_qos == 0 ||
            o->topic.size() + o->payload.size() + o->props.size() != o->bytes ||
            !store_->room_for(bytes + o->bytes))
            continue;
        bytes += o->bytes;
        keep.push_back(o);
    }
    if (keep.empty())
        return;
    auto n = static_cast<int64_t>(keep.size());
    // Removals a failed commit left are made first, in this transaction:
    // the rows move, and should it fail too, they are back where they
    // were, under the ids the removals name.
    retry_removals();
    std::string why;
    if (!store_->make_gap(after, n, &why)) {
        store_failed("keeping the session's unconfirmed publications", why);
        want_commit();
        return;
    }
    for (Outgoing *o = storing_.head; o != nullptr; o = o->link_next)
        o->row += o->row > after ? n : 0;
    int64_t now_ms = wall_ms_();
    Time now = loop_.now();
    int64_t id = after;
    for (Outgoing *o : keep) {
        int64_t age_ms = std::chrono::duration_cast<milliseconds>(
                             now - (o->deadline - limits_.answer_after))
                             .count();
        // The ids of those that fail stay free.
        id++;
        RowFields fields;
        fields.accepted_ms = now_ms - age_ms;
        fields.qos = o->qos;
        fields.retain = o->retain;
        fields.uid = o->uid;
        fields.topic = o->topic.data();
        fields.topic_len = o->topic.size();
        fields.payload = o->payload.data();
        fields.payload_len = o->payload.size();
        fields.props = o->props.data();
        fields.props_len = o->props.size();
        if (!store_->kept_at(id, fields, &why)) {
            store_failed("keeping an unconfirmed publication", why);
            continue;
        }
        o->row = id;
        o->sent_before = true;
        std::string().swap(o->payload);
        move(o, State::storing);
    }
    want_commit();
}

// Reads the next rows back, in order, stopping short of those still being
// stored. False when none came.
bool Outbox::load_stored()
{
    if (!maybe_more_ || load_stalled_)
        return false;
    if (!unremoved_.empty()) {
        // Delivered already: removed first, and never read back.
        retry_removals();
        commit_now();
    }
    std::vector<StoredRow> rows;
    std::string why;
    if (!store_->load(cursor_, kLoadBatch, &rows, &why)) {
        store_failed("reading stored publications", why);
        return false;
    }
    int64_t first_storing = std::min(first_storing_row(), held_from_);
    int64_t before = cursor_;
    bool cut = false, marked = true, capped = false, aside = false;
    size_t batch_bytes = 0;
    for (StoredRow &r : rows) {
        if (r.id >= first_storing) {
            cut = true;
            break;
        }
        cursor_ = r.id;
        if (std::any_of(unremoved_.begin(), unremoved_.end(),
                        [&r](const Removal &u) { return u.row == r.id; }))
            continue;
        if (store_limits_.max_attempts > 0 &&
            r.attempts >= store_limits_.max_attempts) {
            set_aside(r.id, r.topic.size() + r.payload.size() + r.props.size(),
                      share_of(r.uid), r.topic,
                      "the broker closed the connection while it was the "
                      "oldest unconfirmed publication, " +
                          std::to_string(r.attempts) + " times");
            aside = true;
            continue;
        }
        Outgoing *o = new Outgoing;
        o->row = r.id;
        o->accepted_ms = r.accepted_ms;
        o->qos = r.qos;
        o->retain = r.retain;
        o->sent_before = r.sent;
        o->uid = r.uid;
        o->share = share_of(r.uid);
        o->bytes = r.topic.size() + r.payload.size() + r.props.size();
        o->topic = std::move(r.topic);
        o->props = std::move(r.props);
        o->payload = std::move(r.payload);
        move(o, State::stored_queued);
        if (!r.sent && !store_->mark_sent(r.id, &why))
            marked = false;
        // The marks of a batch stay few pages of the store's log.
        batch_bytes += o->bytes;
        if (batch_bytes >= kLoadBytes) {
            capped = true;
            break;
        }
    }
    maybe_more_ = capped || (!cut && rows.size() == kLoadBatch);
    // Marked as sent, durably, before any of them goes: should vantord
    // die after sending, the next one knows each may be a duplicate (and
    // counts some that were never sent as such, never the other way).
    if (!marked)
        store_failed("marking stored publications as sent", why);
    if (!marked || !commit_now()) {
        // Read again once the retry timer has made the store write again.
        while (stored_queue_.head != nullptr)
            move(stored_queue_.head, State::gone);
        cursor_ = before;
        load_stalled_ = true;
        maybe_more_ = true;
        return false;
    }
    // A batch that was all set aside: the next one may have some to send.
    return stored_queue_.size > 0 || (aside && maybe_more_);
}

void Outbox::pump_stored()
{
    // Those past store-max-age, and those past their own message expiry.
    uint64_t expired = 0, lapsed = 0;
    std::string expired_topic, lapsed_topic;
    Time now = store_limits_.drain_rate > 0 ? loop_.now() : Time{};
    while (up_ && session_->up() && !hold_stored_) {
        if (stored_queue_.size == 0 && !load_stored())
            break;
        Outgoing *o = stored_queue_.head;
        // A clock set back makes none younger than just accepted.
        int64_t age_ms = std::max<int64_t>(0, wall_ms_() - o->accepted_ms);
        int64_t max_ms = int64_t{store_limits_.max_age_s} * 1000;
        int64_t own_ms =
            o->props.empty() ? 0 : int64_t{props_expiry(o->props)} * 1000;
        if (max_ms > 0 && age_ms >= max_ms) {
            if (expired++ == 0)
                expired_topic = o->topic;
            move(o, State::gone, nullptr, Row::expired);
            continue;
        }
        if (own_ms > 0 && age_ms >= own_ms) {
            if (lapsed++ == 0)
                lapsed_topic = o->topic;
            move(o, State::gone, nullptr, Row::expired);
            continue;
        }
        o->sent_qos = static_cast<uint8_t>(
            std::min<int>(o->qos, session_limits_.max_qos));
        if (!can_send(*o) || !drain_allows(now))
            break;
        // Over MQTT 5 the broker is told how long it may keep it still:
        // the shorter of what store-max-age and its own expiry leave.
        int64_t left_ms = INT64_MAX;
        if (max_ms > 0)
            left_ms = max_ms - age_ms;
        if (own_ms > 0)
            left_ms = std::min(left_ms, own_ms - age_ms);
        uint32_t expiry_s = 0;
        if (left_ms != INT64_MAX)
            expiry_s = static_cast<uint32_t>((left_ms + 999) / 1000);
        send(o, o->payload.data(), o->payload.size(), expiry_s);
    }
    if (expired > 0) {
        log(Level::warning,
            "dropped %llu stored publications older than store-max-age "
            "(%u s) instead of sending them, the first to '%s'",
            static_cast<unsigned long long>(expired),
            static_cast<unsigned>(store_limits_.max_age_s),
            expired_topic.c_str());
    }
    if (lapsed > 0) {
        log(Level::warning,
            "dropped %llu stored publications whose message expiry interval "
            "passed while stored instead of sending them, the first to '%s'",
            static_cast<unsigned long long>(lapsed), lapsed_topic.c_str());
    }
}

// Whether the next stored row may go now at the drain rate; if so, the
// one after it is due a period later. If not, the drain timer is set
// for when it may.
bool Outbox::drain_allows(Time now)
{
    if (store_limits_.drain_rate == 0)
        return true;
    if (now < drain_at_) {
        if (drain_timer_ == 0)
            drain_timer_ = loop_.at(drain_at_, [this] { on_drain_timer(); });
        return false;
    }
    auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(1'000'000'000 / store_limits_.drain_rate));
    if (now - drain_at_ > std::max<Clock::duration>(period, kDrainSlack))
        drain_at_ = now;
    drain_at_ += period;
    return true;
}

void Outbox::on_drain_timer()
{
    {
        Call call(*this);
        drain_timer_ = 0;
        pump();
    }
    deliver();
}

// A session ended: what was read back goes, and the next session reads
// the store again from its first row.
void Outbox::forget_stored()
{
    while (stored_queue_.head != nullptr)
        move(stored_queue_.head, State::gone);
    cursor_ = 0;
    maybe_more_ = store_ != nullptr && store_messages_ > storing_.size;
}

void Outbox::store_failed(const char *doing, const std::string &why)
{
    store_counts_.errors++;
    if (retry_timer_ == 0)
        retry_timer_ = loop_.after(kStoreRetry, [this] { on_store_retry(); });
    Time now = loop_.now();
    if (store_error_logged_ != Time{} &&
        now - store_error_logged_ < std::chrono::seconds(10))
        return;
    store_error_logged_ = now;
    log(Level::error, "store: %s failed: %s (%llu failures so far)", doing,
        why.c_str(), static_cast<unsigned long long>(store_counts_.errors));
}

// A store that could not write: its log is checkpointed (a full disk
// may have refused that), the removals that did not happen are made, and
// what waits is sent; a failure again sets the timer again.
void Outbox::on_store_retry()
{
    {
        Call call(*this);
        retry_timer_ = 0;
        load_stalled_ = false;
        std::string why;
        if (!store_->in_transaction() && !store_->checkpoint(false, &why))
            store_failed("checkpointing the store's log", why);
        retry_removals();
        if (store_->in_transaction())
            commit_now();
        pump();
        arm_timer();
    }
    deliver();
}

void Outbox::retry_removals()
{
    std::vector<Removal> rows;
    rows.swap(unremoved_);
    std::string why;
    for (const auto &r : rows) {
        removing_.push_back(r);
        removing_bytes_ += r.bytes;
        if (!store_->remove(r.row, &why))
            store_failed("removing a delivered publication", why);
        if (r.confirmed)
            resend_key_confirmed(r.row);
    }
    if (!rows.empty())
        want_commit();
}

// A publication refused because the store has no room for it: the store
// refuses (and says so) until it has room for one that size again. One
// larger than the whole store is refused alone.
void Outbox::refused_for_room(size_t bytes)
{
    if (!store_limits_.drop_oldest && store_->fits_empty(bytes))
        refused_bytes_ = std::max(refused_bytes_, bytes);
    refusals_.count++;
    refusals_.bytes += bytes;
    if (!log_due(&refusals_))
        return;
    log(Level::warning,
        "store full: refused %llu publications (%llu bytes) for lack of "
        "room; the store holds %llu bytes of topics and payloads, its files "
        "%llu bytes of store-max-bytes %llu (store-full=%s); nothing of them "
        "was published",
        static_cast<unsigned long long>(refusals_.count),
        static_cast<unsigned long long>(refusals_.bytes),
        static_cast<unsigned long long>(store_bytes_),
        static_cast<unsigned long long>(store_->file_bytes()),
        static_cast<unsigned long long>(store_limits_.max_bytes),
        store_limits_.drop_oldest ? "drop-oldest" : "refuse");
    refusals_.count = 0;
    refusals_.bytes = 0;
}

// The place of uid's counts: found, or a new one (a place with nothing
// held is given up for it once the table is full).
uint16_t Outbox::share_of(uint32_t uid)
{
    if (last_share_ < uses_.size() && uses_[last_share_].uid == uid)
        return last_share_;
    size_t idle = uses_.size();
    for (size_t i = 0; i < uses_.size(); i++) {
        const UidUse &u = uses_[i];
        if (u.uid == uid)
            return last_share_ = static_cast<uint16_t>(i);
        if (idle == uses_.size() && u.outbox_messages == 0 &&
            u.store_messages == 0)
            idle = i;
    }
    if (uses_.size() < kMaxUids) {
        uses_.emplace_back();
        idle = uses_.size() - 1;
    } else if (idle == uses_.size() || uses_.back().outbox_messages != 0 ||
               uses_.back().store_messages != 0) {
        // A user without a place may have records or rows counted in the
        // last one: it stays there while that holds any.
        return last_share_ = static_cast<uint16_t>(kMaxUids - 1);
    }
    uses_[idle] = UidUse();
    uses_[idle].uid = uid;
    return last_share_ = static_cast<uint16_t>(idle);
}

// Each user's rows, as the store counts them (at open, and after a
// commit failed).
void Outbox::count_store_by_uid()
{
    for (UidUse &u : uses_)
        u.store_messages = u.store_bytes = 0;
    std::vector<std::pair<uint32_t, StoreDepth>> depths;
    std::string why;
    if (!store_->depth_by_uid(&depths, &why)) {
        store_failed("counting each user's stored publications", why);
        return;
    }
    for (const auto &d : depths) {
        UidUse &u = uses_[share_of(d.first)];
        u.store_messages += d.second.messages;
        u.store_bytes += d.second.bytes;
    }
}

// ------------------------------------------------------------ dead letters

// The session ended by the broker's hand: one more attempt for its oldest
// unconfirmed publication, if it has a row (a stored one, or a live one
// just kept). It is set aside when next read back, once it has had
// store-max-attempts.
void Outbox::count_attempt(const Outgoing *oldest)
{
    if (store_limits_.max_attempts == 0 || oldest->row == 0)
        return;
    std::string why;
    if (!store_->count_attempt(oldest->row, &why))
        store_failed("counting a publication's attempts", why);
    want_commit();
}

// Moves a row to the dead letters: it is no longer sent, and no longer
// counts in the store's rows.
void Outbox::set_aside(int64_t row, size_t bytes, uint16_t share,
                       const std::string &topic, const std::string &reason)
{
    std::string why;
    if (dead_bytes_ + bytes > store_limits_.max_bytes / kDeadShare) {
        // No peer fills the store with dead letters: past their share of
        // store-max-bytes, the row is removed, as before there were any.
        drop_row(row, bytes, share, Row::kept);
        dead_full_.count++;
        dead_full_.bytes += bytes;
        if (log_due(&dead_full_)) {
            log(Level::warning,
                "store: removed %llu publications (%llu bytes) that were to "
                "be set aside, the last to '%s' (%s): the dead letters "
                "already hold a quarter of store-max-bytes (%llu); requeue "
                "or purge them (vantor-status --dead-letters)",
                static_cast<unsigned long long>(dead_full_.count),
                static_cast<unsigned long long>(dead_full_.bytes),
                topic.c_str(), reason.c_str(),
                static_cast<unsigned long long>(store_limits_.max_bytes));
            dead_full_.count = 0;
            dead_full_.bytes = 0;
        }
        return;
    }
    if (!store_->set_aside(row, wall_ms_(), reason, &why)) {
        store_failed("setting a publication aside as a dead letter", why);
        want_commit();
        return;
    }
    store_messages_--;
    store_bytes_ -= bytes;
    uses_[share].store_messages--;
    uses_[share].store_bytes -= bytes;
    dead_messages_++;
    dead_bytes_ += bytes;
    room_again();
    log(Level::warning,
        "store: set aside a publication to '%s' as a dead letter, no longer "
        "sent: %s (vantor-status --dead-letters lists them)",
        topic.c_str(), reason.c_str());
    want_commit();
}

namespace
{

// "1 MiB", "512 KiB", "1000 bytes".
std::string share_size(uint64_t v)
{
    const struct {
        uint64_t scale;
        const char *unit;
    } units[] = {{1ull << 30, "GiB"}, {1ull << 20, "MiB"}, {1ull << 10, "KiB"}};
    for (const auto &u : units) {
        if (v != 0 && v % u.scale == 0)
            return std::to_string(v / u.scale) + " " + u.unit;
    }
    return std::to_string(v) + " bytes";
}

// A dead letter's id, or 0 for "all"; -1 when it is neither.
int64_t dead_letter_id(const std::string &text)
{
    if (text == "all")
        return 0;
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    int64_t id = std::strtoll(text.c_str(), nullptr, 10);
    return id > 0 ? id : -1;
}

// A topic as listed: at most 200 bytes, cut at a character, and no
// control characters for the operator's terminal.
std::string listed_topic(const std::string &topic)
{
    size_t n = topic.size();
    bool cut = n > 200;
    if (cut) {
        n = 200;
        while (n > 0 && (static_cast<unsigned char>(topic[n]) & 0xc0) == 0x80)
            n--;
    }
    std::string out;
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(topic[i]);
        out += c < 0x20 || c == 0x7f ? '?' : topic[i];
    }
    return cut ? out + "..." : out;
}

std::string plural(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

// A publication over its user's share: counted, logged at most once per
// 10 s, and refused with the limit named (code 3, as the other refusals
// for lack of room).
const Answer &Outbox::refuse_share(UidUse &u, uint32_t uid, size_t bytes,
                                   bool store)
{
    const char *setting =
        store ? "store-max-bytes-per-uid" : "outbox-max-bytes-per-uid";
    std::string limit = share_size(store ? store_limits_.max_bytes_per_uid
                                         : limits_.max_bytes_per_uid);
    (store ? u.refused_store : u.refused_outbox)++;
    share_refusals_.count++;
    share_refusals_.bytes += bytes;
    if (log_due(&share_refusals_)) {
        log(Level::warning,
            "uid %u has used its share of the %s (%s %s): refused %llu "
            "publications (%llu bytes) of users over their share",
            static_cast<unsigned>(uid), store ? "store" : "outbox", setting,
            limit.c_str(),
            static_cast<unsigned long long>(share_refusals_.count),
            static_cast<unsigned long long>(share_refusals_.bytes));
        share_refusals_.count = 0;
        share_refusals_.bytes = 0;
    }
    std::snprintf(share_text_, sizeof share_text_,
                  "%s: uid %u has used its share of the %s (%s %s); nothing "
                  "was published",
                  store ? "vantord's store is full for this user"
                        : "vantord is overloaded for this user",
                  static_cast<unsigned>(uid), store ? "store" : "outbox",
                  setting, limit.c_str());
    share_refusal_ =
        Answer::error(wire::kErrUnconfirmed, share_text_,
                      store ? Outcome::store_full : Outcome::overloaded);
    return share_refusal_;
}

bool Outbox::dead_letter_command(const char *command, size_t len,
                                 std::string *reply)
{
    if (store_ == nullptr) {
        *reply = "vantord has no store (store-file is not set), and so no "
                 "dead letters";
        return false;
    }
    std::string text(command, len);
    size_t space = text.find(' ');
    std::string verb = text.substr(0, space);
    std::string which =
        space == std::string::npos ? "" : text.substr(space + 1);
    if (verb == "list" && space == std::string::npos) {
        std::vector<DeadLetter> letters;
        std::string why;
        if (!store_->dead_letters(kListedDeadLetters, &letters, &why)) {
            *reply = "cannot read the dead letters: " + why;
            return false;
        }
        *reply = plural(dead_messages_, "dead letter", "dead letters") + " (" +
                 plural(dead_bytes_, "byte", "bytes") + ")\n";
        uint64_t listed = 0;
        for (const DeadLetter &d : letters) {
            std::string line = "id " + std::to_string(d.id) + "  " +
                               iso8601(WallTime(milliseconds(d.set_aside_ms))) +
                               "  '" + listed_topic(d.topic) + "'  " +
                               plural(d.bytes, "byte", "bytes") + "  qos " +
                               std::to_string(d.qos) + "  " + d.reason + "\n";
            if (reply->size() + line.size() > kDeadLettersReply - 64)
                break;
            *reply += line;
            listed++;
        }
        if (listed < dead_messages_)
            *reply +=
                "and " + std::to_string(dead_messages_ - listed) + " more\n";
        return true;
    }
    if ((verb == "requeue" || verb == "purge") && dead_letter_id(which) >= 0)
        return requeue_or_purge(verb == "requeue", which, reply);
    *reply = "unknown dead-letter command (list, requeue ID|all, "
             "purge ID|all)";
    return false;
}

// Committed before the reply: what it says has happened.
bool Outbox::requeue_or_purge(bool requeue, const std::string &which,
                              std::string *reply)
{
    int64_t id = dead_letter_id(which);
    bool ok = true;
    {
        Call call(*this);
        StoreDepth d;
        std::string why;
        // The rows are counted again below, in this transaction: removals
        // a failed commit left are made in it first.
        if (requeue)
            retry_removals();
        bool done = requeue ? store_->requeue_dead(id, wall_ms_(), &d, &why)
                            : store_->purge_dead(id, &d, &why);
        if (done && d.messages > 0) {
            dead_messages_ -= std::min(dead_messages_, d.messages);
            dead_bytes_ -= std::min(dead_bytes_, d.bytes);
            if (requeue) {
                store_messages_ += d.messages;
                store_bytes_ += d.bytes;
                count_store_by_uid();
                maybe_more_ = true;
            }
            if (!commit_now()) {
                done = false;
                why = "the store could not save it (see vantord's log)";
            }
            pump();
            arm_timer();
        }
        if (!done) {
            store_failed(requeue ? "requeueing dead letters"
                                 : "purging dead letters",
                         why);
            *reply = std::string("cannot ") + (requeue ? "requeue" : "purge") +
                     ": " + why;
            ok = false;
        } else if (d.messages == 0 && id != 0) {
            *reply = "no dead letter with id " + which;
            ok = false;
        } else if (requeue) {
            *reply = "requeued " +
                     plural(d.messages, "dead letter", "dead letters") + " (" +
                     plural(d.bytes, "byte", "bytes") +
                     ") at the end of the queue\n";
        } else {
            *reply = "purged " +
                     plural(d.messages, "dead letter", "dead letters") + " (" +
                     plural(d.bytes, "byte", "bytes") + ")\n";
        }
    }
    deliver();
    return ok;
}

bool Outbox::refusing() const
{
    // Only rows that go make room: with none left to go, what else the
    // files hold (the dead letters) leaves no room for that size, and it
    // is refused alone.
    return refused_bytes_ != 0 && store_messages_ + unremoved_.size() > 0 &&
           !store_->room_for(refused_bytes_);
}

bool Outbox::takes_offline() const
{
    return store_ != nullptr && !refusing() &&
           (store_limits_.drop_oldest || store_->room_for(0));
}

StoreNow Outbox::store_now() const
{
    StoreNow s = store_counts_;
    if (store_ == nullptr)
        return s;
    s.messages = store_messages_;
    s.bytes = store_bytes_;
    s.file_bytes = store_->file_bytes();
    s.max_bytes = store_limits_.max_bytes;
    s.max_age_s = store_limits_.max_age_s;
    s.full = !takes_offline();
    s.dead_letters = dead_messages_;
    int64_t oldest = store_->oldest_accepted_ms();
    if (oldest != 0)
        s.oldest_age_s = std::max<int64_t>(0, (wall_ms_() - oldest) / 1000);
    return s;
}

} // namespace vantord
