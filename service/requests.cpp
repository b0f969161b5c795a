// Design notes
//
// - Every request is answered once, on the connection it came by, with
//   the backtrace it came with; a publication's answer may come later
//   (Requests::answered), the others' at once.
// - Answers that need no work are not worked for. A peer off the allow
//   lists gets a refusal built once for its uid (the last few uids are
//   kept), whatever it asks. A stats reply is rendered at most once per
//   loop turn, and reused in later turns for up to kStatsFresh as long as
//   the counters it shows have not changed (StatsSeen), but for the
//   stats replies made from it: a flood of stats requests costs a copy of
//   one body per request, and a request after any other traffic sees
//   that traffic. Its uptime, the broker's last failure while it stays
//   away, and the store's own figures may be up to kStatsFresh old.
// - An acknowledgement of a publication with MQTT 5 properties says they
//   were dropped (properties_dropped) when vantord speaks MQTT 3.1.1: the
//   mqtt-version setting decides, known before any session is up, so a
//   stored one is answered as the session that sends it will send it.
// - A resend is the same request id from the same peer (uid and pid) with
//   the same content (digest_of, every byte of it): see dedup.h for the
//   odds of two publications taken for one.
// - acl-file is asked once a publication is read (acl_allows), on its
//   topic as the peer sent it, before anything else looks at it. A
//   resend of one already accepted is not refused: what the rules
//   refuse is first looked up in Dedup, and one found there goes on to
//   be answered as the resend it is, even after a reload narrowed them.
// - The dead letters' command is the operator's: root's and vantord's own
//   user's, whatever the allow lists say; anyone else gets kErrNotAllowed.
//   Its body is at most kMaxDeadLettersCommand bytes, and the outbox
//   bounds its reply (Outbox::kDeadLettersReply).
// - With a store, a qos 2 publication's pid key and digest go into the
//   store with it, and the next vantord recalls those of the last
//   Dedup::kRetention (by the wall clock: the loop's clock starts anew),
//   answered as stored, or as confirmed once the row was delivered: a
//   resend of one reaches the same answers as a resend to this vantord.
#include "requests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <type_traits>

#include <malloc.h>
#include <unistd.h>
#include <xxhash.h>

#include "access.h"
#include "log.h"
#include "publication.h"
#include "store.h"

namespace vantord
{

namespace wire = vantor::wire;

namespace
{

uint32_t be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
           (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Tells apart two requests that share a peer key and a request id (two
// sockets of one process, two peers whose uid and pid fold alike): the
// peer itself, then topic, qos, retain, the MQTT 5 properties and the
// whole payload, each hash the seed of the next (XXH3 takes each length
// in). See dedup.h for the odds of two publications with one digest.
uint64_t digest_of(const Peer &peer, const Publication &pub)
{
    uint64_t seed =
        (uint64_t{peer.uid} << 32) | static_cast<uint32_t>(peer.pid);
    seed = XXH3_64bits_withSeed(pub.topic, pub.topic_len, seed);
    seed ^= static_cast<uint64_t>(pub.qos) << 1 | (pub.retain ? 1 : 0);
    if (pub.props_len != 0)
        seed = XXH3_64bits_withSeed(pub.props, pub.props_len, seed);
    return XXH3_64bits_withSeed(pub.payload, pub.payload_len, seed);
}

// For fewer publications than this, the heap's freed memory is left for
// glibc to reuse; after more it is handed back.
constexpr size_t kTrimAfter = 1024;

const Answer kShuttingDown =
    Answer::error(wire::kErrNotConnected,
                  "vantord is shutting down and takes no more publications");

} // namespace

Requests::Requests(Loop &loop, const Config &config, Stats &stats)
    : loop_(loop), config_(config), stats_(stats)
{
}

Requests::~Requests()
{
    if (expiry_ != 0)
        loop_.cancel(expiry_);
}

void Requests::reply(Connection &conn, const uint8_t *backtrace,
                     size_t backtrace_size, const Body &body)
{
    conn.reply(backtrace, backtrace_size, body.data(), body.size(),
               body.type());
}

void Requests::refuse(Connection &conn, const uint8_t *backtrace,
                      size_t backtrace_size, const Answer &answer)
{
    stats_.publications.received++;
    stats_.publications.answered(answer.outcome);
    reply(conn, backtrace, backtrace_size, Body::answer(answer));
}

Requests::StatsSeen Requests::stats_seen() const
{
    static_assert(std::has_unique_object_representations_v<StatsSeen>,
                  "compared byte by byte");
    StatsSeen s{};
    s.publications = stats_.publications;
    s.clients = stats_.clients;
    s.replies_sent = stats_.replies_sent;
    s.broker[0] = stats_.broker.connected;
    s.broker[1] = stats_.broker.connects;
    s.broker[2] = stats_.broker.losses;
    if (server_ != nullptr)
        s.now[0] = server_->connections();
    if (outbox_ != nullptr) {
        s.now[1] = outbox_->messages();
        s.now[2] = outbox_->bytes();
        s.now[3] = outbox_->in_window();
    }
    return s;
}

const Body &Requests::stats_body()
{
    StatsSeen seen = stats_seen();
    // The replies made from this body are the only change it allows.
    seen.replies_sent -= stats_served_;
    Time now = loop_.now();
    bool fresh =
        stats_reply_ && (stats_this_turn_ ||
                         (now - stats_at_ < kStatsFresh &&
                          std::memcmp(&seen, &stats_seen_, sizeof seen) == 0));
    if (!fresh) {
        stats_reply_.emplace(Body::stats(stats_json()));
        stats_seen_ = stats_seen();
        stats_at_ = now;
        stats_served_ = 0;
        stats_renders_++;
    }
    if (!stats_this_turn_) {
        stats_this_turn_ = true;
        loop_.at_turn_end([this] { stats_this_turn_ = false; });
    }
    stats_served_++;
    return *stats_reply_;
}

std::string Requests::stats_json() const
{
    StatsNow now;
    if (server_ != nullptr)
        now.clients_connected = server_->connections();
    if (outbox_ != nullptr) {
        now.outbox_messages = outbox_->messages();
        now.outbox_bytes = outbox_->bytes();
        now.outbox_in_window = outbox_->in_window();
        now.store = outbox_->store_now();
    }
    // Every user with anything held or refused, by uid, the first few.
    std::vector<UidNow> uids;
    auto entry = [&uids](uint32_t uid) -> UidNow & {
        for (UidNow &u : uids) {
            if (u.uid == uid)
                return u;
        }
        uids.emplace_back();
        uids.back().uid = uid;
        return uids.back();
    };
    if (outbox_ != nullptr) {
        for (const UidUse &u : outbox_->uses()) {
            if (u.outbox_messages == 0 && u.store_messages == 0 &&
                u.refused_outbox == 0 && u.refused_store == 0)
                continue;
            UidNow &n = entry(u.uid);
            n.outbox_messages = u.outbox_messages;
            n.outbox_bytes = u.outbox_bytes;
            n.store_messages = u.store_messages;
            n.store_bytes = u.store_bytes;
            n.refused_outbox_share = u.refused_outbox;
            n.refused_store_share = u.refused_store;
        }
    }
    for (const AclRefused &r : acl_refused_)
        entry(r.uid).refused_acl = r.count;
    std::sort(uids.begin(), uids.end(),
              [](const UidNow &a, const UidNow &b) { return a.uid < b.uid; });
    if (uids.size() > kMaxListedUids) {
        now.uids_unlisted = uids.size() - kMaxListedUids;
        uids.resize(kMaxListedUids);
    }
    for (UidNow &u : uids)
        u.name = name_of(u.uid);
    now.uids = std::move(uids);
    return stats_.json(now);
}

// Looked up once per uid (the user database may be slow), at most a few
// hundred kept.
const std::string &Requests::name_of(uint32_t uid) const
{
    for (const auto &n : names_) {
        if (n.first == uid)
            return n.second;
    }
    if (names_.size() >= 256)
        names_.clear();
    names_.emplace_back(uid, look_up_user(uid).name);
    return names_.back().second;
}

void Requests::on_request(Connection &conn, const uint8_t *backtrace,
                          size_t backtrace_size, const uint8_t *body,
                          size_t size)
{
    // A request too short for its type has none (0 is no request's).
    size_t body_size = size >= wire::kTypeSize ? size - wire::kTypeSize : 0;
    uint16_t type = 0;
    if (size >= wire::kTypeSize)
        type = wire::type_at(body, size);
    // The dead letters are the operator's: root's and vantord's own
    // user's, whatever the allow lists say.
    if (type == wire::kTypeDeadLetters && body_size > 0) {
        dead_letters(conn, backtrace, backtrace_size, body, body_size);
        return;
    }
    if (!conn.allowed()) {
        refuse_not_allowed(conn, backtrace, backtrace_size,
                           type == wire::kTypePublish);
        return;
    }
    if (size < wire::kTypeSize) {
        reply(conn, backtrace, backtrace_size,
              Body::error(wire::kErrInvalid,
                          "malformed request: shorter than its 2-byte type"));
        return;
    }
    switch (type) {
    case wire::kTypeStatus: {
        if (body_size != 0) {
            reply(conn, backtrace, backtrace_size,
                  Body::error(wire::kErrInvalid,
                              "malformed status request: it must have no "
                              "body"));
            return;
        }
        bool connected = session_ != nullptr && session_->up();
        // With a store that has room, publications are taken (and kept)
        // while the broker is away; a store that refuses for lack of room
        // refuses them behind what it holds, connected or not.
        bool takes =
            (connected || (outbox_ != nullptr && outbox_->takes_offline())) &&
            (outbox_ == nullptr || !outbox_->refusing());
        reply(conn, backtrace, backtrace_size,
              Body::status(connected, takes && !stopping_));
        return;
    }
    case wire::kTypeStats: {
        if (body_size != 0) {
            reply(conn, backtrace, backtrace_size,
                  Body::error(wire::kErrInvalid,
                              "malformed stats request: it must have no "
                              "body"));
            return;
        }
        reply(conn, backtrace, backtrace_size, stats_body());
        return;
    }
    case wire::kTypeDeadLetters:
        reply(conn, backtrace, backtrace_size,
              Body::error(wire::kErrInvalid,
                          "malformed dead-letter request: it has no "
                          "command"));
        return;
    case wire::kTypePublish: {
        Requester from;
        from.conn = conn.id();
        std::memcpy(from.backtrace, backtrace, backtrace_size);
        from.backtrace_size = static_cast<uint8_t>(backtrace_size);
        publish(conn, from, body, body_size);
        return;
    }
    default: {
        char text[64];
        std::snprintf(text, sizeof text, "unknown request type %u",
                      static_cast<unsigned>(type));
        reply(conn, backtrace, backtrace_size,
              Body::error(wire::kErrInvalid, text));
        return;
    }
    }
}

void Requests::dead_letters(Connection &conn, const uint8_t *backtrace,
                            size_t backtrace_size, const uint8_t *body,
                            size_t size)
{
    uid_t uid = conn.peer().uid;
    if (uid != 0 && uid != geteuid()) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "not allowed: only root and vantord's own user may "
                      "handle its dead letters, not uid %u",
                      static_cast<unsigned>(uid));
        reply(conn, backtrace, backtrace_size,
              Body::error(wire::kErrNotAllowed, text));
        return;
    }
    if (size > wire::kMaxDeadLettersCommand ||
        std::memchr(body, 0, size) != nullptr) {
        reply(conn, backtrace, backtrace_size,
              Body::error(wire::kErrInvalid,
                          "malformed dead-letter request: over 64 bytes or "
                          "holding a NUL"));
        return;
    }
    std::string text;
    if (outbox_ == nullptr ||
        !outbox_->dead_letter_command(reinterpret_cast<const char *>(body),
                                      size, &text)) {
        if (text.empty())
            text = "vantord has no store";
        reply(conn, backtrace, backtrace_size,
              Body::error(wire::kErrInvalid, text.c_str()));
        return;
    }
    reply(conn, backtrace, backtrace_size, Body::dead_letters(text));
}

// Told, cheaply: nothing of the request is read but its type, to count a
// publication, and the answer is one built before.
void Requests::refuse_not_allowed(Connection &conn, const uint8_t *backtrace,
                                  size_t backtrace_size, bool publication)
{
    if (publication) {
        stats_.publications.received++;
        stats_.publications.answered(Outcome::not_allowed);
    }
    reply(conn, backtrace, backtrace_size, not_allowed_body(conn.peer().uid));
}

const Body &Requests::not_allowed_body(uid_t uid)
{
    for (const Refused &r : refused_) {
        if (r.body && r.uid == uid)
            return *r.body;
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "not allowed: uid %u is not on vantord's allow lists "
                  "(allow-uid, allow-gid)",
                  static_cast<unsigned>(uid));
    Refused &r = refused_[refused_next_];
    refused_next_ = (refused_next_ + 1) % refused_.size();
    r.uid = uid;
    r.body = std::make_unique<Body>(Body::error(wire::kErrNotAllowed, text));
    return *r.body;
}

// Only a publication can be that large.
void Requests::on_oversized(Connection &conn, const uint8_t *backtrace,
                            size_t backtrace_size, uint64_t size)
{
    if (!conn.allowed()) {
        refuse_not_allowed(conn, backtrace, backtrace_size, true);
        return;
    }
    refuse_too_large(conn, backtrace, backtrace_size, size);
}

// The same answer for a payload over the limit inside a request that was
// read, and for a request too large to be read at all.
void Requests::refuse_too_large(Connection &conn, const uint8_t *backtrace,
                                size_t backtrace_size, uint64_t size)
{
    char text[192];
    std::snprintf(text, sizeof text,
                  "payload too large: the request is %llu bytes, over "
                  "vantord's limit of %zu bytes for a payload (max-payload)",
                  static_cast<unsigned long long>(size), config_.max_payload);
    // Answered here and now, never kept: the text may live on the stack.
    refuse(conn, backtrace, backtrace_size,
           Answer::error(wire::kErrInvalid, text));
}

void Requests::publish(Connection &conn, const Requester &from,
                       const uint8_t *body, size_t size)
{
    // The tables are read in place, which wants 4-byte alignment; a body
    // that arrived elsewhere in the read buffer is read from a copy.
    if (reinterpret_cast<uintptr_t>(body) % alignof(uint32_t) != 0) {
        size_t words = size / 4 + 1;
        if (aligned_size_ < words) {
            aligned_.reset(new uint32_t[words]);
            aligned_size_ = words;
        }
        std::memcpy(aligned_.get(), body, size);
        body = reinterpret_cast<const uint8_t *>(aligned_.get());
    }
    const uint8_t *bt = from.backtrace;
    size_t bt_size = from.backtrace_size;

    Publication pub;
    const char *bad =
        publication_read(body, size, config_.max_payload, &pub, &props_);
    if (bad == kPayloadTooLarge) {
        refuse_too_large(conn, bt, bt_size, size);
        return;
    }
    if (bad != nullptr) {
        refuse(conn, bt, bt_size, Answer::error(wire::kErrInvalid, bad));
        return;
    }
    // The acl-file judges the topic as the client gave it; from here on
    // the topic is the full one, the prefix in front: checked,
    // deduplicated, stored and sent so.
    const char *sent_topic = pub.topic;
    size_t sent_topic_len = pub.topic_len;
    bad = apply_topic_prefix(config_.topic_prefix, &pub, &prefixed_topic_);
    if (bad != nullptr) {
        refuse(conn, bt, bt_size, Answer::error(wire::kErrInvalid, bad));
        return;
    }
    if (!acl_allows(conn, pub, sent_topic, sent_topic_len, bt, bt_size))
        return;

    pub.uid = static_cast<unsigned>(conn.peer().uid);
    uint32_t request = be32(bt + bt_size - 4);
    uint64_t by_conn = Dedup::conn_key(conn.id(), request);
    const Peer &peer = conn.peer();
    uint64_t by_pid = Dedup::pid_key(static_cast<uint32_t>(peer.uid),
                                     static_cast<uint32_t>(peer.pid), request);
    uint64_t digest = digest_of(peer, pub);

    // A resend on the same connection: the answer to the first copy
    // carries the same id and satisfies this one too.
    if (std::optional<Dedup::Entry> e = dedup_.find(by_conn)) {
        if (e->live == nullptr)
            reply(conn, bt, bt_size, Body::answer(e->answer));
        return;
    }
    // A resend on a new connection after the old one broke.
    std::optional<Dedup::Entry> e = dedup_.find(by_pid);
    if (e && e->digest == digest) {
        if (e->live == nullptr) {
            reply(conn, bt, bt_size, Body::answer(e->answer));
        } else {
            std::vector<Requester> &w = e->live->waiters;
            bool known = false;
            for (const Requester &r : w)
                known = known || r.conn == from.conn;
            if (!known)
                w.push_back(from);
        }
        return;
    }

    if (stopping_) {
        refuse(conn, bt, bt_size, kShuttingDown);
        return;
    }

    auto p = std::make_unique<Outgoing>();
    Outgoing *raw = p.get();
    p->waiters.push_back(from);
    p->keys[0] = by_conn;
    // Another request of the same process already holds the pid key (a
    // different one, by its digest): this one goes without.
    p->keys[1] = e ? 0 : by_pid;
    dedup_.begin(by_conn, p->keys[1], raw, digest);
    pub.resend_key = p->keys[1];
    pub.digest = digest;

    // Counted as received once taken; its outcome is counted when it is
    // answered, never inside submit: an answer it already has (a qos 0
    // one written at once, one the client refused) is delivered here,
    // once it has returned.
    Answer refusal = Answer::acknowledged(false);
    if (outbox_->submit(std::move(p), pub, &refusal)) {
        stats_.publications.received++;
    } else {
        dedup_.forget(by_conn);
        refuse(conn, bt, bt_size, refusal);
    }
    outbox_->deliver();
}

void Requests::recall(Store &store, int64_t now_ms)
{
    int64_t keep_ms =
        std::chrono::duration_cast<milliseconds>(Dedup::kRetention).count();
    std::vector<ResendKey> keys;
    std::string why;
    if (!store.keys(now_ms - keep_ms, &keys, &why)) {
        log(Level::error,
            "store: cannot read the requests of stored qos 2 publications: "
            "%s; a client that resends one publishes it twice",
            why.c_str());
        return;
    }
    Time now = loop_.now();
    for (const ResendKey &k : keys) {
        if (dedup_.find(k.peer_key))
            continue;
        // A wall clock set back since counts as no time gone.
        milliseconds age(std::max<int64_t>(0, now_ms - k.accepted_ms));
        dedup_.recall(k.peer_key, k.digest,
                      k.confirmed ? Answer::acknowledged(true) : Answer::kept(),
                      now - std::min<milliseconds>(age, Dedup::kRetention));
    }
    if (!dedup_.empty())
        arm_expiry();
}

bool Requests::acl_allows(Connection &conn, const Publication &pub,
                          const char *topic, size_t topic_len,
                          const uint8_t *bt, size_t bt_size)
{
    if (config_.acl == nullptr)
        return true;
    // A reload swaps the rules: every peer is compiled anew for them.
    if (acl_.rules() != config_.acl.get())
        acl_.use(config_.acl);
    const Peer &peer = conn.peer();
    AclVerdict v = acl_.check(peer.uid, peer.gid, topic, topic_len, pub.retain);
    if (v.allowed)
        return true;

    // A resend of one accepted before goes on to get its answer.
    uint32_t request = be32(bt + bt_size - 4);
    if (dedup_.find(Dedup::conn_key(conn.id(), request)))
        return true;
    std::optional<Dedup::Entry> e =
        dedup_.find(Dedup::pid_key(static_cast<uint32_t>(peer.uid),
                                   static_cast<uint32_t>(peer.pid), request));
    if (e && e->digest == digest_of(peer, pub))
        return true;

    char text[640];
    acl_.explain(peer.uid, peer.gid, topic, topic_len, v, text, sizeof text);
    auto uid = static_cast<uint32_t>(peer.uid);
    AclRefused *r = nullptr;
    for (AclRefused &a : acl_refused_)
        r = a.uid == uid ? &a : r;
    if (r == nullptr && acl_refused_.size() < Outbox::kMaxUids) {
        acl_refused_.push_back({uid, 0});
        r = &acl_refused_.back();
    }
    if (r != nullptr)
        r->count++;
    acl_burst_.count++;
    if (log_due(&acl_burst_, loop_.now())) {
        log(Level::warning, "acl-file refused %llu publications, the last: %s",
            static_cast<unsigned long long>(acl_burst_.count), text);
        acl_burst_.count = 0;
    }
    // Answered here and now, never kept: the text may live on the stack.
    refuse(conn, bt, bt_size, Answer::error(wire::kErrNotAllowed, text));
    return false;
}

void Requests::answered(Outgoing &pub, const Answer &given)
{
    // Over MQTT 3.1.1 (the setting, which a restart alone changes) the
    // properties are not sent: an acknowledgement says so, the stored one
    // too, before any session has begun.
    Answer answer = given;
    answer.props_dropped =
        !answer.is_error && !config_.mqtt5 && !pub.props.empty();
    stats_.publications.answered(answer.outcome);
    Time now = loop_.now();
    peak_ = std::max(peak_, dedup_.size());
    dedup_.finish(pub.keys[0], answer, now);
    arm_expiry();
    Body body = Body::answer(answer);
    // Usually one; more when the request was resent on a new connection.
    for (const Requester &to : pub.waiters)
        send(to.conn, to, body);
    answered_since_trim_++;
    trim_if_burst_over();
}

// After a burst, the heap's pages that its publications used are handed
// back as soon as the outbox is empty (the Outgoing records of this turn are
// freed by then), and again when what is remembered of them has expired; not in
// the middle of traffic, and not for fewer than kTrimAfter of them.
void Requests::trim_if_burst_over()
{
    if (trim_scheduled_ || outbox_ == nullptr || outbox_->unanswered() != 0)
        return;
    if (answered_since_trim_ < kTrimAfter && peak_ < dedup_.size() + kTrimAfter)
        return;
    trim_scheduled_ = true;
    loop_.at_turn_end([this] {
        trim_scheduled_ = false;
        if (outbox_->unanswered() != 0)
            return;
        answered_since_trim_ = 0;
        peak_ = dedup_.size();
        malloc_trim(0);
    });
}

void Requests::send(uint64_t conn, const Requester &to, const Body &body)
{
    Connection *c = server_ != nullptr ? server_->find(conn) : nullptr;
    if (c != nullptr)
        reply(*c, to.backtrace, to.backtrace_size, body);
}

// Answers kept for resends are dropped when their time is up even when no
// new ones come to push them out.
void Requests::arm_expiry()
{
    if (expiry_ != 0)
        return;
    expiry_ = loop_.after(std::chrono::seconds(1), [this] {
        expiry_ = 0;
        peak_ = std::max(peak_, dedup_.size());
        dedup_.expire(loop_.now());
        if (!dedup_.empty())
            arm_expiry();
        trim_if_burst_over();
    });
}

} // namespace vantord
