// Remembers publish requests so that a resent one never becomes a second
// publication. A REQ socket resends every second while it waits, on the
// same connection, and after a broken connection on the next one, with
// the same request id. So a request is known by two keys: its connection
// and id, and its peer's uid, pid and id (with a digest of its content,
// since two sockets of one process count their ids apart).
//
// The peer key folds the uid and the pid into 31 bits beside the request
// id, so two peers may share one; the digest is a 64-bit hash (XXH3) of
// the uid, the pid, the topic, qos, retain and the whole payload. A resend
// on a new connection is taken for the earlier publication only when both
// key and digest match: two different publications merge only when their
// digests collide under the same key, about n / 2^64 for n publications
// remembered under that key (within kRetention, a few at most): never, in
// practice, and not something a peer can aim for without knowing what
// another peer publishes.
//
// It holds one record of 32 bytes per publication, in blocks in the order
// the publications came, and two open-addressing indexes of 4-byte slots
// over them: after a burst, what it keeps for the next seconds is a few
// contiguous arrays, not thousands of small blocks pinning the heap's
// pages.
#ifndef VANTORD_DEDUP_H
#define VANTORD_DEDUP_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "loop.h"
#include "reply.h"

namespace vantord
{

struct Outgoing;

class Dedup
{
  public:
    // Answers are kept this long: a client resends within a second of a
    // lost reply, so a few seconds cover several lost replies in a row.
    static constexpr std::chrono::seconds kRetention{5};
    // A bound on memory should a client flood us with distinct requests.
    static constexpr size_t kMaxAnswered = 1 << 16;

    struct Entry {
        Outgoing *live = nullptr; // in progress; else answered with answer
        Answer answer = Answer::acknowledged(false);
        uint64_t digest = 0;
    };

    static uint64_t conn_key(uint64_t conn, uint32_t request)
    {
        return (conn << 32) ^ request ^ (uint64_t{1} << 63);
    }
    // Never 0 (a request id has its top bit set) and with the top bit
    // clear, unlike a connection key.
    static uint64_t pid_key(uint32_t uid, uint32_t pid, uint32_t request)
    {
        uint32_t peer =
            pid ^ static_cast<uint32_t>(
                      (uint64_t{uid} * 0x9e3779b97f4a7c15ULL) >> 32);
        return (uint64_t{peer & 0x7fffffffu} << 32) | request;
    }

    Dedup();
    ~Dedup();
    Dedup(const Dedup &) = delete;
    Dedup &operator=(const Dedup &) = delete;

    // What is known under key (a connection key or a pid key), if anything.
    std::optional<Entry> find(uint64_t key) const;
    // Files pub under both keys; by_pid 0 files it under by_conn alone.
    // Neither key may be filed already.
    void begin(uint64_t by_conn, uint64_t by_pid, Outgoing *pub,
               uint64_t digest);
    // The publication in progress under key is answered (once: the
    // outbox answers each exactly once): its answer is kept for
    // kRetention.
    void finish(uint64_t key, const Answer &answer, Time now);
    // Files, under by_pid alone, a publication a vantord before this one
    // answered at answered (a time of this loop's clock, in the past),
    // kept until kRetention after it; by_pid may not be filed already.
    void recall(uint64_t by_pid, uint64_t digest, const Answer &answer,
                Time answered);
    // Nothing was published: a resend may try afresh. Drops the
    // publication in progress under key, under both of its keys.
    void forget(uint64_t key);
    void expire(Time now);
    bool empty() const
    {
        return count_ == 0;
    }
    // Publications remembered, in progress or answered.
    size_t size() const
    {
        return count_;
    }

  private:
    // Either an Outgoing in progress (an even pointer), or answered: bit 0 set,
    // the answer's place in answers_ in bits 8-15, the time it was
    // answered (milliseconds of the dedup's own clock) in bits 32-63; or
    // 0: forgotten, waiting to leave the front.
    struct Record {
        uint64_t by_conn; // 0: filed by pid alone (recalled)
        uint64_t by_pid;  // 0: filed by connection alone
        uint64_t digest;
        uint64_t state;
    };
    static constexpr size_t kBlock = 2048; // records: 64 KiB
    static constexpr uint32_t kEmpty = UINT32_MAX;

    // Linear probing over sequence numbers (their low 32 bits) of records.
    class Index
    {
      public:
        explicit Index(bool by_pid) : by_pid_(by_pid) {}
        // The slot holding key, or of the first free one after it.
        size_t slot(uint64_t key, const Dedup &d) const;
        uint32_t at(size_t slot) const
        {
            return slots_.empty() ? kEmpty : slots_[slot];
        }
        void insert(uint64_t key, uint32_t seq, const Dedup &d);
        void erase(uint64_t key, const Dedup &d);
        // The record filed under key has moved to seq.
        void move(uint64_t key, uint32_t seq, const Dedup &d);
        void reset();

      private:
        void grow(const Dedup &d);
        size_t home(uint64_t key) const;
        const bool by_pid_;
        std::vector<uint32_t> slots_;
        size_t used_ = 0;
        unsigned bits_ = 0;
    };

    Record &record(uint32_t seq);
    const Record &record(uint32_t seq) const;
    // The sequence number of the record filed under key, or kEmpty.
    uint32_t lookup(uint64_t key) const;
    void unindex(const Record &r);
    bool release_if_empty();
    uint32_t push(const Record &r);
    void pop_front();
    // The front record, in progress, goes to the back, out of the way of
    // answered ones behind it.
    void requeue_front();
    bool due(const Record &r, uint32_t now) const;
    uint8_t intern(const Answer &answer);
    uint32_t millis(Time t) const;

    Index by_conn_{false}, by_pid_{true};
    std::vector<std::unique_ptr<Record[]>> blocks_;
    uint32_t base_ = 0;  // sequence number of blocks_[0][0]
    uint32_t front_ = 0; // of the oldest record
    uint32_t back_ = 0;  // of the next one
    size_t count_ = 0;   // records not forgotten
    size_t answered_ = 0;
    std::vector<Answer> answers_; // vantord's own few, each once
};

} // namespace vantord

#endif
