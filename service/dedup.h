// Remembers publish requests so that a resent one never becomes a second
// publication. A REQ socket resends every second while it waits, on the
// same connection, and after a broken connection on the next one, with
// the same request id. So a request is known by two keys: its connection
// and id, and its peer's pid and id (with a digest of its content, since
// two sockets of one process count their ids apart).
#ifndef VANTORD_DEDUP_H
#define VANTORD_DEDUP_H

#include <cstdint>
#include <deque>
#include <unordered_map>

#include "loop.h"
#include "reply.h"

namespace vantord
{

struct Pub;

class Dedup
{
  public:
    // Answers are kept this long: a client resends within a second of a
    // lost reply, so a few seconds cover several lost replies in a row.
    static constexpr std::chrono::seconds kRetention{5};
    // A bound on memory should a client flood us with distinct requests.
    static constexpr size_t kMaxAnswered = 1 << 16;

    struct Entry {
        Pub *live = nullptr; // in progress; else answered with answer
        Answer answer = Answer::acknowledged(false);
        uint64_t digest = 0;
    };

    static uint64_t conn_key(uint64_t conn, uint32_t request)
    {
        return (conn << 32) ^ request ^ (uint64_t{1} << 63);
    }
    static uint64_t pid_key(uint32_t pid, uint32_t request)
    {
        return (uint64_t{pid} << 32) | request;
    }

    // The entry under key, or null.
    Entry *find(uint64_t key);
    void begin(uint64_t key, Pub *pub, uint64_t digest);
    // The publication is answered: keep its answer for kRetention.
    void finish(uint64_t key, const Answer &answer, Time now);
    // Nothing was published: a resend may try afresh.
    void forget(uint64_t key);
    void expire(Time now);
    bool empty() const
    {
        return entries_.empty();
    }
    size_t size() const
    {
        return entries_.size();
    }

  private:
    struct Answered {
        Time at;
        uint64_t key;
    };
    std::unordered_map<uint64_t, Entry> entries_;
    std::deque<Answered> answered_; // oldest first
};

} // namespace vantord

#endif
