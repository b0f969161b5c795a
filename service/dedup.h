// Remembers publish requests by (connection, request id) so that a resent
// request never becomes a second publication. A REQ socket resends every
// second while it waits; a resend that arrives while the first copy is in
// flight is dropped (the one answer carries the same id and satisfies both),
// and one that arrives after the answer (because that reply was lost) is
// answered again from the remembered outcome.
#ifndef VANTORD_DEDUP_H
#define VANTORD_DEDUP_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "reply.h"

namespace vantord
{

class Dedup
{
  public:
    enum class Seen { fresh, in_flight, done };

    // Outcomes are kept this long: a client resends within a second of a
    // lost reply, so a few seconds cover several lost replies in a row.
    static constexpr std::chrono::seconds kRetention{5};

    // Records key as in flight when it is not known (fresh). For a request
    // answered recently (done), *answer receives the answer it was given.
    Seen begin(uint64_t key, Answer *answer);

    // Like begin, but records nothing: for when no new publication may
    // start and a fresh request will only be refused.
    Seen peek(uint64_t key, Answer *answer);

    // The request's outcome is known: remember it for kRetention.
    void finish(uint64_t key, const Answer &answer);

    // Nothing was published for the request: a resend may try afresh.
    void forget(uint64_t key);

  private:
    struct Entry {
        bool done;
        Answer answer;
    };
    struct Finished {
        std::chrono::steady_clock::time_point at;
        uint64_t key;
    };
    // Requests spread over several independently locked shards, so that
    // nng's completion threads and the broker thread rarely meet on a lock,
    // and hold each one only for a map operation.
    struct Shard {
        std::mutex mu;
        std::unordered_map<uint64_t, Entry> entries;
        std::deque<Finished> finished; // oldest first
    };
    static constexpr size_t kShards = 16;
    // A bound on memory should a client flood us with distinct requests.
    static constexpr size_t kMaxFinishedPerShard = 1 << 14;

    Shard &shard(uint64_t key);
    static void expire(Shard &s, std::chrono::steady_clock::time_point now);

    Shard shards_[kShards];
};

} // namespace vantord

#endif
