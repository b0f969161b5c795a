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
// check() recounts them from the lists. A record that leaves the
// unanswered states hands its answer to answers_, and a record that goes
// waits in gone_: both are taken by deliver(), so the Answerer always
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
//   resend_keys, marked confirmed by move() when its row is delivered),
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
// - A store that refused a publication for lack of room (store-full=
//   refuse) refuses, and says so in takes_offline() and store_now().full,
//   until a row that goes leaves room for one that size (refused_bytes_);
//   refusals and drop-oldest's drops are logged once per 10 s at most
//   (log_due), with the count since the last line.
#include "outbox.h"

#include <algorithm>
#include <chrono>

#include <mosquitto.h>

#include "dedup.h"
#include "log.h"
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

// Rows read back from the store at a time.
constexpr size_t kLoadBatch = 256;

// How late a paced row may go and keep the pace's schedule: a loop that
// wakes this much after a row was due sends what it owes since.
constexpr std::chrono::milliseconds kDrainSlack{10};

// Entries the vectors of answers and of records done with keep room for
// between turns.
constexpr size_t kKeepRoom = 1024;

int64_t system_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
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
}

void Outbox::use_store(Store &store, const StoreLimits &limits)
{
    store_ = &store;
    store_limits_ = limits;
    store_messages_ = store.opened_with().messages;
    store_bytes_ = store.opened_with().bytes;
    maybe_more_ = store_messages_ > 0;
    store_counts_.enabled = true;
}

Outbox::~Outbox()
{
    if (timer_ != 0)
        loop_.cancel(timer_);
    if (drain_timer_ != 0)
        loop_.cancel(drain_timer_);
    // What the broker confirmed since the last turn is removed for good.
    std::string why;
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
        if (is.memory) {
            messages_++;
            bytes_ += o->bytes;
        } else {
            messages_--;
            bytes_ -= o->bytes;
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
    } else if (to == State::stored_sent && o->sent_before) {
        store_counts_.redelivered++;
    } else if (to == State::gone) {
        if (row != Row::kept)
            drop_row(o->row, o->bytes, row);
        if (row == Row::delivered && o->qos == 2)
            resend_key_confirmed(o->row);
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
    return bad;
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
                down();
            else
                published(t.mid, t.reason);
        }
        pump();
    }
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
    if (!connected && !storable) {
        *refusal = kNotConnected;
        return false;
    }
    size_t bytes = data.topic_len + data.payload_len;
    if (messages_ >= limits_.max_messages ||
        bytes_ + bytes > limits_.max_bytes) {
        *refusal = kFull;
        return false;
    }
    Outgoing *o = pub.get();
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
        send(o, data.payload, data.payload_len);
    } else if (direct) {
        // Straight out, with a copy to store should the session end before
        // the broker confirms it.
        o->payload.assign(static_cast<const char *>(data.payload),
                          data.payload_len);
        send(o, o->payload.data(), o->payload.size());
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
    if (!up_ || !session_->up())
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
                               o->retain, expiry_s, &got);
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
        send(o, o->payload.data(), o->payload.size());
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

void Outbox::session_down()
{
    told_.push_back({0, true, 0});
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
        // A stored one the broker is done with: confirmed, or refused.
        if (reason >= 0x80)
            log(Level::warning,
                "the broker refused a stored publication to '%s' (reason "
                "code 0x%02x); it is removed from the store",
                o->topic.c_str(), static_cast<unsigned>(reason));
        move(o, State::gone, nullptr,
             reason >= 0x80 ? Row::refused : Row::delivered);
        return;
    }
    // MQTT 5 reason codes of 0x80 and above refuse the publication; MQTT
    // 3.1.1 has no way to refuse and always reports 0.
    Answer a = Answer::acknowledged(reason < 0x80);
    move(o, State::gone, &a);
}

void Outbox::down()
{
    up_ = false;
    restarting_ = false;
    if (store_ != nullptr)
        keep_unconfirmed();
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
    size_t bytes = data.topic_len + data.payload_len;
    if (store_bytes_ + bytes > store_limits_.max_bytes &&
        (!store_limits_.drop_oldest || bytes > store_limits_.max_bytes ||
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
// stored until bytes more fit. False when they do not.
bool Outbox::make_room(size_t bytes)
{
    uint64_t need = store_bytes_ + bytes - store_limits_.max_bytes;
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
    size_t ask = 64;
    std::vector<std::pair<int64_t, size_t>> rows;
    while (freed < need) {
        rows.clear();
        std::string why;
        if (!store_->oldest(ask, &rows, &why)) {
            store_failed("finding the oldest stored publications", why);
            break;
        }
        bool progress = false;
        for (const auto &r : rows) {
            if (freed >= need || r.first >= first_storing)
                break;
            Outgoing *q = waiting(r.first);
            // At or below the cursor and not waiting: with the broker.
            if (q == nullptr && r.first <= cursor_)
                continue;
            if (q != nullptr)
                move(q, State::gone, nullptr, Row::dropped);
            else
                drop_row(r.first, r.second, Row::dropped);
            freed += r.second;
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
    return freed >= need;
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
void Outbox::drop_row(int64_t row, size_t bytes, Row why)
{
    std::string text;
    if (!store_->remove(row, &text))
        store_failed("removing a stored publication", text);
    store_messages_--;
    store_bytes_ -= bytes;
    if (refused_bytes_ != 0 && !refusing()) {
        log(Level::notice,
            "store: room again (%llu bytes used of store-max-bytes %llu); "
            "%llu more publications were refused for lack of it",
            static_cast<unsigned long long>(store_bytes_),
            static_cast<unsigned long long>(store_limits_.max_bytes),
            static_cast<unsigned long long>(refusals_.count));
        refused_bytes_ = 0;
        refusals_ = Burst();
    }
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
        // None of the turn's changes happened: the counts are read again.
        StoreDepth d;
        if (store_->depth(&d, &why)) {
            store_messages_ = d.messages;
            store_bytes_ = d.bytes;
        }
    }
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
    uint64_t bytes = store_bytes_;
    for (Outgoing *o = sent_.head; o != nullptr; o = o->link_next) {
        if (o->state == State::stored_sent && keep.empty())
            after = std::max(after, o->row);
        if (o->state != State::sent || o->sent_qos == 0 ||
            o->topic.size() + o->payload.size() != o->bytes ||
            bytes + o->bytes > store_limits_.max_bytes)
            continue;
        bytes += o->bytes;
        keep.push_back(o);
    }
    if (keep.empty())
        return;
    auto n = static_cast<int64_t>(keep.size());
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
    if (!maybe_more_)
        return false;
    std::vector<StoredRow> rows;
    std::string why;
    if (!store_->load(cursor_, kLoadBatch, &rows, &why)) {
        store_failed("reading stored publications", why);
        return false;
    }
    int64_t first_storing = std::min(first_storing_row(), held_from_);
    bool cut = false, marked = true;
    for (StoredRow &r : rows) {
        if (r.id >= first_storing) {
            cut = true;
            break;
        }
        Outgoing *o = new Outgoing;
        o->row = r.id;
        o->accepted_ms = r.accepted_ms;
        o->qos = r.qos;
        o->retain = r.retain;
        o->sent_before = r.sent;
        o->uid = r.uid;
        o->bytes = r.topic.size() + r.payload.size();
        o->topic = std::move(r.topic);
        o->props = std::move(r.props);
        o->payload = std::move(r.payload);
        move(o, State::stored_queued);
        cursor_ = r.id;
        if (!r.sent && !store_->mark_sent(r.id, &why))
            marked = false;
    }
    maybe_more_ = !cut && rows.size() == kLoadBatch;
    // Marked as sent, durably, before any of them goes: should vantord
    // die after sending, the next one knows each may be a duplicate (and
    // counts some that were never sent as such, never the other way).
    if (!marked)
        store_failed("marking stored publications as sent", why);
    if (!marked || !commit_now()) {
        forget_stored();
        maybe_more_ = false;
        return false;
    }
    return stored_queue_.size > 0;
}

void Outbox::pump_stored()
{
    uint64_t expired = 0;
    std::string expired_topic;
    Time now = store_limits_.drain_rate > 0 ? loop_.now() : Time{};
    while (up_ && session_->up() && !hold_stored_) {
        if (stored_queue_.size == 0 && !load_stored())
            break;
        Outgoing *o = stored_queue_.head;
        int64_t age_ms = wall_ms_() - o->accepted_ms;
        int64_t max_ms = int64_t{store_limits_.max_age_s} * 1000;
        if (max_ms > 0 && age_ms >= max_ms) {
            if (expired++ == 0)
                expired_topic = o->topic;
            move(o, State::gone, nullptr, Row::expired);
            continue;
        }
        o->sent_qos = static_cast<uint8_t>(
            std::min<int>(o->qos, session_limits_.max_qos));
        if (!can_send(*o) || !drain_allows(now))
            break;
        // Over MQTT 5 the broker is told how long it may keep it still.
        uint32_t expiry_s = 0;
        if (max_ms > 0)
            expiry_s = static_cast<uint32_t>((max_ms - age_ms + 999) / 1000);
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
    Time now = loop_.now();
    if (store_error_logged_ != Time{} &&
        now - store_error_logged_ < std::chrono::seconds(10))
        return;
    store_error_logged_ = now;
    log(Level::error, "store: %s failed: %s (%llu failures so far)", doing,
        why.c_str(), static_cast<unsigned long long>(store_counts_.errors));
}

// Once per 10 s at most: the first at once, then the next one due.
bool Outbox::log_due(Burst *b)
{
    Time now = loop_.now();
    if (b->logged && now - b->at < std::chrono::seconds(10))
        return false;
    b->logged = true;
    b->at = now;
    return true;
}

// A publication refused because the store has no room for it: the store
// refuses (and says so) until it has room for one that size again. One
// larger than the whole store is refused alone.
void Outbox::refused_for_room(size_t bytes)
{
    if (!store_limits_.drop_oldest && bytes <= store_limits_.max_bytes)
        refused_bytes_ = std::max(refused_bytes_, bytes);
    refusals_.count++;
    refusals_.bytes += bytes;
    if (!log_due(&refusals_))
        return;
    log(Level::warning,
        "store full: refused %llu publications (%llu bytes) for lack of "
        "room; the store holds %llu bytes of store-max-bytes %llu "
        "(store-full=%s); nothing of them was published",
        static_cast<unsigned long long>(refusals_.count),
        static_cast<unsigned long long>(refusals_.bytes),
        static_cast<unsigned long long>(store_bytes_),
        static_cast<unsigned long long>(store_limits_.max_bytes),
        store_limits_.drop_oldest ? "drop-oldest" : "refuse");
    refusals_.count = 0;
    refusals_.bytes = 0;
}

bool Outbox::takes_offline() const
{
    return store_ != nullptr && !refusing() &&
           (store_limits_.drop_oldest ||
            store_bytes_ < store_limits_.max_bytes);
}

StoreNow Outbox::store_now() const
{
    StoreNow s = store_counts_;
    if (store_ == nullptr)
        return s;
    s.messages = store_messages_;
    s.bytes = store_bytes_;
    s.max_bytes = store_limits_.max_bytes;
    s.max_age_s = store_limits_.max_age_s;
    s.full = !takes_offline();
    int64_t oldest = store_->oldest_accepted_ms();
    if (oldest != 0)
        s.oldest_age_s = std::max<int64_t>(0, (wall_ms_() - oldest) / 1000);
    return s;
}

} // namespace vantord
