// Design notes
//
// Every publication a client hands vantord is a Pub here from the moment
// it is accepted until vantord is done with it, and is answered exactly
// once. A Pub is
//   queued     accepted, waiting for the session, its payload copied;
//   sent       handed to libmosquitto under a message id, until the
//              broker confirms it (qos 1, 2) or it is written (qos 0), or
//              the session ends.
// Answered or not is apart from that: a sent Pub answered with code 3 at
// its deadline stays, holding its message id and its place in the window,
// until the broker confirms it or the session ends.
//
// Invariants:
// - Pubs leave the queue in arrival order; the queue's head goes out only
//   while the session is up, when the window has room (qos 1 and 2) and
//   the session's next message id is not held by a sent Pub, so an id is
//   never reused while the broker may still answer it.
// - Each session starts with no sent Pub: session_down() answers and
//   drops every one, and libmosquitto's client dies with the session, so
//   nothing answered is ever sent again.
// - messages_ and bytes_ count every Pub held, queued or sent, answered or
//   not, qos 0 included until written: they bound the memory, libmosquitto's
//   copies included.
// - Deadlines follow arrival order (the same delay for all), so the
//   unanswered list is also deadline order and one timer serves it.
// - A confirmation reported from inside Session::publish (libmosquitto
//   writes qos 0 at once) is held back until publish has returned and
//   the Pub is filed.
//
// With a store (use_store), a qos 1 or 2 publication (qos 0 too with
// store-qos0) that cannot go out at once, because the session is down,
// the window is full or stored ones wait before it, is added to the
// store's open transaction instead (storing) and answered as stored once
// the end-of-turn commit made it durable; it then leaves memory. Rows
// are read back in id order, a batch at a time, and sent through the
// same window ahead of anything new. Further invariants:
// - While any row waits in the store (or is being stored), new storable
//   publications are stored too, so that they cannot overtake it.
// - A row is removed from the store only when the broker confirmed it
//   (or refused it, or it expired or was dropped to make room, each
//   counted and logged); a session that ends leaves its rows in place,
//   and the next session reads them back from the first.
// - Stored ones are answered before they are read back, so they are in
//   neither the unanswered list nor messages_ and bytes_; their depth is
//   store_messages_ and store_bytes_.
#include "outbox.h"

#include <algorithm>
#include <chrono>

#include <mosquitto.h>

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

} // namespace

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
    // What the broker confirmed since the last turn is removed for good.
    std::string why;
    if (store_ != nullptr && store_->in_transaction() && pending_.empty() &&
        !store_->commit(&why))
        log(Level::error, "store: the last changes were not saved: %s",
            why.c_str());
    for (Pub *p : queue_)
        delete p;
    for (Pub *p : store_queue_)
        delete p;
    for (Pub *p : pending_)
        delete p;
    for (Pub *p = sent_head_; p != nullptr;) {
        Pub *next = p->sent_next;
        delete p;
        p = next;
    }
}

bool Outbox::submit(std::unique_ptr<Pub> pub, const Publication &data,
                    Answer *refusal)
{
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
    // Straight out when it can go at once; otherwise into the store when
    // it is one to store.
    bool direct = connected && queue_.empty() && store_idle();
    if (direct) {
        pub->sent_qos = static_cast<uint8_t>(
            std::min<int>(data.qos, session_limits_.max_qos));
        direct = can_send(*pub);
    }
    if (!direct && storable) {
        switch (store_add(pub.get(), data, refusal)) {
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

    Pub *p = pub.release();
    p->qos = static_cast<uint8_t>(data.qos);
    p->retain = data.retain;
    p->topic.assign(data.topic, data.topic_len);
    p->bytes = bytes;
    p->deadline = loop_.now() + limits_.answer_after;
    messages_++;
    bytes_ += bytes;
    p->prev = tail_;
    p->next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = p;
    tail_ = p;
    unanswered_++;

    p->sent_qos =
        static_cast<uint8_t>(std::min<int>(p->qos, session_limits_.max_qos));
    if (p->state == Pub::State::storing) {
        pending_.push_back(p);
    } else if (direct) {
        // Straight from the request: no copy of the payload of our own.
        send(p, data.payload, data.payload_len);
    } else {
        p->payload.assign(static_cast<const char *>(data.payload),
                          data.payload_len);
        queue_.push_back(p);
    }
    arm_timer();
    return true;
}

bool Outbox::can_send(const Pub &p) const
{
    // The session may tell confirmations after its connection is gone and
    // before session_down (the acknowledgements read just before a reset):
    // what is queued then waits for the next session.
    if (!up_ || !session_->up())
        return false;
    if (p.sent_qos > 0 && in_window_ >= session_limits_.window)
        return false;
    if (p.sent_qos == 2 && in_window2_ >= session_limits_.qos2_window)
        return false;
    return by_mid_[session_->next_mid()] == nullptr;
}

// Files p under the message id it will get, then hands it over. The
// filing comes first: the confirmation may be reported before publish
// returns.
int Outbox::send(Pub *p, const void *payload, size_t len, uint32_t expiry_s)
{
    uint16_t mid = session_->next_mid();
    p->sent_qos =
        static_cast<uint8_t>(std::min<int>(p->qos, session_limits_.max_qos));
    p->state = Pub::State::sent;
    p->mid = mid;
    p->sent_at = loop_.now();
    by_mid_[mid] = p;
    p->sent_prev = sent_tail_;
    p->sent_next = nullptr;
    (sent_tail_ != nullptr ? sent_tail_->sent_next : sent_head_) = p;
    sent_tail_ = p;
    if (p->sent_qos > 0)
        in_window_++;
    if (p->sent_qos == 2)
        in_window2_++;

    int got = 0;
    in_publish_ = true;
    int rc = session_->publish(p->topic.c_str(), payload, len, p->sent_qos,
                               p->retain, expiry_s, &got);
    in_publish_ = false;
    std::string().swap(p->payload);

    if (rc != MOSQ_ERR_SUCCESS) {
        early_.clear();
        Answer refused = refused_by_client(rc);
        if (p->row != 0 && refused.code == wire::kErrInvalid) {
            // A stored one that this broker will never take: kept, it
            // would be tried again in every session.
            log(Level::warning,
                "removed a stored publication to '%s' from the store: %s",
                p->topic.c_str(), refused.text);
            store_counts_.refused_by_broker++;
            drop_row(p->row, p->bytes);
        }
        answer(p, refused);
        release(p);
        return rc;
    }
    if (got != mid) {
        // The ids are no longer ours to predict: a new session sets that
        // right. This one's confirmations cannot be matched any more.
        log(Level::error,
            "the MQTT client used message id %d where %u was "
            "expected; starting a new session",
            got, static_cast<unsigned>(mid));
        early_.clear();
        session_->restart("message ids out of step");
        return rc;
    }
    std::vector<std::pair<uint16_t, int>> early;
    early.swap(early_);
    for (const auto &e : early)
        published(e.first, e.second);
    return rc;
}

void Outbox::pump()
{
    while (!queue_.empty() && !in_publish_) {
        Pub *p = queue_.front();
        p->sent_qos = static_cast<uint8_t>(
            std::min<int>(p->qos, session_limits_.max_qos));
        if (!can_send(*p))
            break;
        queue_.pop_front();
        send(p, p->payload.data(), p->payload.size());
    }
    if (store_ != nullptr && queue_.empty() && !in_publish_)
        pump_stored();
}

void Outbox::session_up(const SessionLimits &limits)
{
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

void Outbox::session_published(uint16_t mid, int reason)
{
    if (in_publish_) {
        early_.emplace_back(mid, reason);
        return;
    }
    published(mid, reason);
    pump();
}

void Outbox::published(uint16_t mid, int reason)
{
    Pub *p = by_mid_[mid];
    if (p == nullptr)
        return;
    if (p->row != 0) {
        stored_done(p, reason);
        release(p);
        return;
    }
    // MQTT 5 reason codes of 0x80 and above refuse the publication; MQTT
    // 3.1.1 has no way to refuse and always reports 0.
    answer(p, Answer::acknowledged(reason < 0x80));
    release(p);
}

void Outbox::session_down()
{
    up_ = false;
    restarting_ = false;
    early_.clear();
    while (sent_head_ != nullptr) {
        Pub *p = sent_head_;
        answer(p, kLost);
        release(p);
    }
    in_window_ = in_window2_ = 0;
    forget_stored();
    arm_timer();
}

std::string Outbox::oldest_unconfirmed_topic() const
{
    for (Pub *p = sent_head_; p != nullptr; p = p->sent_next) {
        if (p->sent_qos > 0)
            return p->topic;
    }
    return sent_head_ != nullptr ? sent_head_->topic : std::string();
}

void Outbox::answer(Pub *p, const Answer &a)
{
    if (p->answered)
        return;
    p->answered = true;
    (p->prev != nullptr ? p->prev->next : head_) = p->next;
    (p->next != nullptr ? p->next->prev : tail_) = p->prev;
    p->prev = p->next = nullptr;
    unanswered_--;
    answerer_.answered(*p, a);
}

void Outbox::unlink_sent(Pub *p)
{
    (p->sent_prev != nullptr ? p->sent_prev->sent_next : sent_head_) =
        p->sent_next;
    (p->sent_next != nullptr ? p->sent_next->sent_prev : sent_tail_) =
        p->sent_prev;
    p->sent_prev = p->sent_next = nullptr;
}

// p is answered, and out of the queue.
void Outbox::release(Pub *p)
{
    // Read back from the store: answered long ago, and not in memory's
    // counts.
    bool read_back = p->row != 0 && p->state != Pub::State::storing;
    if (p->state == Pub::State::sent) {
        if (by_mid_[p->mid] == p)
            by_mid_[p->mid] = nullptr;
        unlink_sent(p);
        if (p->sent_qos > 0)
            in_window_--;
        if (p->sent_qos == 2)
            in_window2_--;
    }
    if (!read_back) {
        messages_--;
        bytes_ -= p->bytes;
    }
    delete p;
}

void Outbox::answer_all(const Answer &a)
{
    if (store_ != nullptr)
        commit_store();
    while (head_ != nullptr) {
        Pub *p = head_;
        answer(p, a);
        if (p->state == Pub::State::queued) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), p));
            release(p);
        }
    }
}

void Outbox::arm_timer()
{
    Time when = Time::max();
    if (head_ != nullptr)
        when = head_->deadline;
    if (sent_head_ != nullptr && !restarting_)
        when = std::min(when, sent_head_->sent_at + limits_.stuck_after);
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
    timer_ = 0;
    Time now = loop_.now();
    while (head_ != nullptr && head_->deadline <= now) {
        Pub *p = head_;
        if (p->state == Pub::State::queued) {
            // Older queued ones expired before it: it is at the front.
            if (!queue_.empty() && queue_.front() == p)
                queue_.pop_front();
            else
                queue_.erase(std::find(queue_.begin(), queue_.end(), p));
            answer(p, up_ ? kWithdrawnBusy : kWithdrawnDown);
            release(p);
        } else {
            answer(p, kTimedOut);
        }
    }
    if (sent_head_ != nullptr && !restarting_ &&
        now - sent_head_->sent_at >= limits_.stuck_after) {
        restarting_ = true;
        std::string why = "the broker has not confirmed a publication to '" +
                          sent_head_->topic + "' within " +
                          std::to_string(limits_.stuck_after.count() / 1000) +
                          " s";
        session_->restart(why);
    }
    arm_timer();
}

// ------------------------------------------------------------- the store

Outbox::Storing Outbox::store_add(Pub *p, const Publication &data,
                                  Answer *refusal)
{
    size_t bytes = data.topic_len + data.payload_len;
    if (store_bytes_ + bytes > store_limits_.max_bytes &&
        (!store_limits_.drop_oldest || bytes > store_limits_.max_bytes ||
         !make_room(bytes))) {
        *refusal = kStoreFull;
        return Storing::refused;
    }
    int64_t row = 0;
    std::string why;
    bool added =
        store_->add(wall_ms_(), data.qos, data.retain, data.topic,
                    data.topic_len, data.payload, data.payload_len, &row, &why);
    want_commit();
    if (!added) {
        store_failed("storing a publication", why);
        return Storing::failed;
    }
    p->state = Pub::State::storing;
    p->row = row;
    store_messages_++;
    store_bytes_ += bytes;
    return Storing::added;
}

// Drops the oldest rows that are neither with the broker nor being
// stored until bytes more fit. False when they do not.
bool Outbox::make_room(size_t bytes)
{
    uint64_t need = store_bytes_ + bytes - store_limits_.max_bytes;
    uint64_t freed = 0, dropped = 0;
    int64_t first_pending =
        pending_.empty() ? INT64_MAX : pending_.front()->row;
    // Read back and with the broker: at or below the cursor and no longer
    // in the queue read back.
    auto with_broker = [this](int64_t row) {
        if (row > cursor_)
            return false;
        for (const Pub *q : store_queue_) {
            if (q->row == row)
                return false;
        }
        return true;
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
            if (freed >= need || r.first >= first_pending)
                break;
            if (with_broker(r.first))
                continue;
            auto q =
                std::find_if(store_queue_.begin(), store_queue_.end(),
                             [&](const Pub *x) { return x->row == r.first; });
            if (q != store_queue_.end()) {
                delete *q;
                store_queue_.erase(q);
            }
            drop_row(r.first, r.second);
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
    if (dropped > 0) {
        store_counts_.dropped += dropped;
        log(Level::warning,
            "store full (store-max-bytes %llu): dropped the %llu oldest "
            "stored publications (%llu bytes) to make room "
            "(store-full=drop-oldest)",
            static_cast<unsigned long long>(store_limits_.max_bytes),
            static_cast<unsigned long long>(dropped),
            static_cast<unsigned long long>(freed));
    }
    return freed >= need;
}

void Outbox::drop_row(int64_t row, size_t bytes)
{
    std::string why;
    if (!store_->remove(row, &why))
        store_failed("removing a stored publication", why);
    store_messages_--;
    store_bytes_ -= bytes;
    want_commit();
}

void Outbox::want_commit()
{
    if (commit_due_ || !store_->in_transaction())
        return;
    commit_due_ = true;
    loop_.at_turn_end([this] {
        if (commit_due_)
            commit_store();
    });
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
    std::vector<Pub *> done;
    done.swap(pending_);
    for (Pub *p : done) {
        if (ok) {
            answer(p, Answer::kept());
        } else {
            answer(p, up_ ? kNotStoredBusy : kNotStoredDown);
        }
        release(p);
    }
    if (ok && !done.empty())
        maybe_more_ = true;
    return ok;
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
    int64_t first_pending =
        pending_.empty() ? INT64_MAX : pending_.front()->row;
    bool cut = false, marked = true;
    for (StoredRow &r : rows) {
        if (r.id >= first_pending) {
            cut = true;
            break;
        }
        Pub *p = new Pub;
        p->answered = true;
        p->row = r.id;
        p->accepted_ms = r.accepted_ms;
        p->qos = r.qos;
        p->retain = r.retain;
        p->sent_before = r.sent;
        p->bytes = r.topic.size() + r.payload.size();
        p->topic = std::move(r.topic);
        p->payload = std::move(r.payload);
        store_queue_.push_back(p);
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
    return !store_queue_.empty();
}

void Outbox::pump_stored()
{
    uint64_t expired = 0;
    std::string expired_topic;
    while (up_ && session_->up() && !in_publish_ && !hold_stored_) {
        if (store_queue_.empty() && !load_stored())
            break;
        Pub *p = store_queue_.front();
        int64_t age_ms = wall_ms_() - p->accepted_ms;
        int64_t max_ms = int64_t{store_limits_.max_age_s} * 1000;
        if (max_ms > 0 && age_ms >= max_ms) {
            store_queue_.pop_front();
            if (expired++ == 0)
                expired_topic = p->topic;
            drop_row(p->row, p->bytes);
            delete p;
            continue;
        }
        p->sent_qos = static_cast<uint8_t>(
            std::min<int>(p->qos, session_limits_.max_qos));
        if (!can_send(*p))
            break;
        store_queue_.pop_front();
        if (p->sent_before)
            store_counts_.redelivered++;
        // Over MQTT 5 the broker is told how long it may keep it still.
        uint32_t expiry_s = 0;
        if (max_ms > 0)
            expiry_s = static_cast<uint32_t>((max_ms - age_ms + 999) / 1000);
        send(p, p->payload.data(), p->payload.size(), expiry_s);
    }
    if (expired > 0) {
        store_counts_.expired += expired;
        log(Level::warning,
            "dropped %llu stored publications older than store-max-age "
            "(%u s) instead of sending them, the first to '%s'",
            static_cast<unsigned long long>(expired),
            static_cast<unsigned>(store_limits_.max_age_s),
            expired_topic.c_str());
    }
}

// A stored one the broker is done with: confirmed, or refused.
void Outbox::stored_done(Pub *p, int reason)
{
    if (reason >= 0x80) {
        store_counts_.refused_by_broker++;
        log(Level::warning,
            "the broker refused a stored publication to '%s' (reason code "
            "0x%02x); it is removed from the store",
            p->topic.c_str(), static_cast<unsigned>(reason));
    } else {
        store_counts_.delivered++;
    }
    drop_row(p->row, p->bytes);
}

// A session ended: what was read back goes, and the next session reads
// the store again from its first row.
void Outbox::forget_stored()
{
    for (Pub *p : store_queue_)
        delete p;
    store_queue_.clear();
    cursor_ = 0;
    maybe_more_ = store_ != nullptr && store_messages_ > pending_.size();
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

bool Outbox::takes_offline() const
{
    return store_ != nullptr && (store_limits_.drop_oldest ||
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
