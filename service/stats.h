// vantord's counters: what it has done since it started, for the stats
// request. main owns the one Stats and hands it to the parts that count;
// all of them run on the loop, so nothing here is locked.
//
// Each outcome is counted once, where it is decided: a publication's where
// it is answered (Requests), a client's where it is accepted or turned away
// (Server), the broker connection's where it comes up, fails or ends
// (BrokerSession).
#ifndef VANTORD_STATS_H
#define VANTORD_STATS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reply.h"

namespace vantord
{

using WallTime = std::chrono::system_clock::time_point;

struct PublicationCounts {
    // New publications: a resend of one in progress or answered is not
    // one. received - confirmed - every refusal = those not answered yet.
    uint64_t received = 0;
    uint64_t confirmed = 0; // confirmed by the broker, or written at qos 0
    uint64_t not_connected = 0;
    uint64_t invalid = 0;
    uint64_t overloaded = 0;
    uint64_t withdrawn = 0;
    uint64_t unconfirmed = 0;
    uint64_t lost = 0;
    uint64_t refused_by_broker = 0;
    uint64_t not_allowed = 0;
    // Acknowledged as kept in the store (not yet confirmed then).
    uint64_t stored = 0;
    // Refused: the store was full (store-full=refuse), or failed.
    uint64_t store_full = 0;
    uint64_t not_stored = 0;

    void answered(Outcome outcome);
};

struct ClientCounts {
    uint64_t accepted = 0;
    // Turned away at once: max-connections, max-connections-per-uid, the
    // places kept for users with few connections, out of descriptors.
    uint64_t refused_limits = 0;
    // Closed for what they sent: a handshake, frame or request that is
    // not nng's, a message over the limit.
    uint64_t refused_protocol = 0;
    // Closed for being slow: the handshake, a message, or reading replies.
    uint64_t refused_timeouts = 0;
};

struct BrokerCounts {
    bool connected = false;
    WallTime since; // of the current state, connected or not
    // The broker of the session that is up (HOST:PORT, and the address a
    // name resolved to); empty when down.
    std::string address;
    uint64_t connects = 0;
    uint64_t losses = 0;      // sessions that ended other than by stopping
    std::string last_failure; // empty: none yet
    WallTime last_failure_at;
    // Why the broker refuses vantord's login ("not authorised"), while
    // every attempt since the last session failed so; empty otherwise.
    std::string refused_login;

    void up(WallTime now, const std::string &at = "");
    // A session that ended; why is empty when vantord ended it itself to
    // stop.
    void down(WallTime now, const std::string &why);
    // An attempt that did not get a session.
    // login is why the broker refused vantord's login, if it did.
    void failed(WallTime now, const std::string &why,
                const std::string &login = "");
};

// The store's part of the stats: its depth and what became of its rows.
struct StoreNow {
    bool enabled = false;
    uint64_t messages = 0;
    uint64_t bytes = 0;        // of topics and payloads
    uint64_t file_bytes = 0;   // the database and its log on disk
    int64_t oldest_age_s = -1; // -1: empty
    uint64_t max_bytes = 0;
    uint64_t max_age_s = 0;
    bool full = false;
    uint64_t delivered = 0;   // confirmed by the broker, and removed
    uint64_t redelivered = 0; // sent again after it may have been delivered
    uint64_t expired = 0;     // older than store-max-age: dropped
    uint64_t dropped = 0;     // store-full=drop-oldest made room with it
    uint64_t refused_by_broker = 0; // a negative acknowledgement: removed
    uint64_t errors = 0;            // writes that failed
    uint64_t dead_letters = 0;      // set aside, held until requeued or purged
};

// One local user's part: what it holds and what was refused to it.
struct UidNow {
    uint32_t uid = 0;
    std::string name; // empty: the user database has none
    uint64_t outbox_messages = 0;
    uint64_t outbox_bytes = 0;
    uint64_t store_messages = 0;
    uint64_t store_bytes = 0;
    uint64_t refused_acl = 0;          // by acl-file
    uint64_t refused_outbox_share = 0; // by outbox-max-bytes-per-uid
    uint64_t refused_store_share = 0;  // by store-max-bytes-per-uid
};

// The stats list this many users at most, by uid.
constexpr size_t kMaxListedUids = 32;

// What the counters are read with: the state of the moment, which the
// parts hold themselves.
struct StatsNow {
    size_t clients_connected = 0;
    size_t outbox_messages = 0;
    size_t outbox_bytes = 0;
    size_t outbox_in_window = 0;
    StoreNow store;
    std::vector<UidNow> uids; // at most kMaxListedUids
    uint64_t uids_unlisted = 0;
};

struct Stats {
    Stats();

    std::chrono::steady_clock::time_point started;
    PublicationCounts publications;
    uint64_t replies_sent = 0; // queued to be written to their clients
    ClientCounts clients;
    BrokerCounts broker;

    // The body of a stats reply: one line of JSON, valid UTF-8 without
    // NUL (see vantord(8) for its members).
    std::string json(const StatsNow &now) const;
};

// A failure's text is kept to at most this many bytes, cut at a character.
constexpr size_t kMaxFailureText = 1024;

// ISO 8601 in UTC to the second: "2026-12-24T13:13:52Z".
std::string iso8601(WallTime t);

} // namespace vantord

#endif
