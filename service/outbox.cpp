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
#include "outbox.h"

#include <algorithm>

#include <mosquitto.h>

#include "log.h"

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
    : loop_(loop), limits_(limits), answerer_(answerer), by_mid_(65536)
{
}

Outbox::~Outbox()
{
    if (timer_ != 0)
        loop_.cancel(timer_);
    for (Pub *p : queue_)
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
    if (!up_ || session_ == nullptr || !session_->up()) {
        *refusal = kNotConnected;
        return false;
    }
    size_t bytes = data.topic_len + data.payload_len;
    if (messages_ >= limits_.max_messages ||
        bytes_ + bytes > limits_.max_bytes) {
        *refusal = kFull;
        return false;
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
    if (queue_.empty() && can_send(*p)) {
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
int Outbox::send(Pub *p, const void *payload, size_t len)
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
                               p->retain, &got);
    in_publish_ = false;
    std::string().swap(p->payload);

    if (rc != MOSQ_ERR_SUCCESS) {
        early_.clear();
        answer(p, refused_by_client(rc));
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
    if (p->state == Pub::State::sent) {
        if (by_mid_[p->mid] == p)
            by_mid_[p->mid] = nullptr;
        unlink_sent(p);
        if (p->sent_qos > 0)
            in_window_--;
        if (p->sent_qos == 2)
            in_window2_--;
    }
    messages_--;
    bytes_ -= p->bytes;
    delete p;
}

void Outbox::answer_all(const Answer &a)
{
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

} // namespace vantord
