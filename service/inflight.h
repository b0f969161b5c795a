// Publications at qos 1 and 2 that wait for the broker's confirmation,
// found by their MQTT message id when the confirmation comes, and answered
// with an error when it does not come in time.
#ifndef VANTORD_INFLIGHT_H
#define VANTORD_INFLIGHT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "reply.h"

namespace vantord
{

struct Pending {
    Route route; // whom to answer
    std::chrono::steady_clock::time_point deadline;
    uint16_t mid = 0;
    int qos = 1;
    Pending *prev = nullptr; // in deadline order, owned by Inflight
    Pending *next = nullptr;
};

// Receives each pending publication exactly once, with its outcome, on
// whichever thread learnt it (broker, timer, or the one calling add or
// fail_all), and never under Inflight's lock. It takes ownership.
class Finisher
{
  public:
    virtual void finish(std::unique_ptr<Pending> p, const Answer &answer) = 0;

  protected:
    ~Finisher() = default;
};

class Inflight
{
  public:
    // The client gives up after 3000 ms; answering at 2500 ms leaves room
    // for the reply to reach it.
    static constexpr std::chrono::milliseconds kConfirmTimeout{2500};
    // Beyond this many unconfirmed publications vantord calls itself
    // overloaded; it also keeps well clear of the 65535 MQTT message ids.
    static constexpr size_t kMaxPending = 16384;

    explicit Inflight(Finisher &finisher);
    ~Inflight();
    Inflight(const Inflight &) = delete;
    Inflight &operator=(const Inflight &) = delete;

    void start(); // the thread that answers publications not confirmed
    void stop();

    // Takes a place for one more publication, or false when overloaded.
    bool reserve();
    void unreserve(); // the publication did not happen after all

    // Call before handing the publication to the MQTT client, and pass the
    // result to add: the broker's confirmation may overtake add.
    uint64_t mark() const
    {
        return seq_.load(std::memory_order_acquire);
    }

    // The MQTT client took the publication (reserved before) as message id
    // mid; wait for the broker to confirm it.
    void add(std::unique_ptr<Pending> p, uint16_t mid, uint64_t mark);

    // The broker confirmed (reason_code < 0x80) or refused message id mid.
    // Called on the broker thread for every publication, qos 0 included.
    void confirm(uint16_t mid, int reason_code);

    // Waits until every publication has been answered, or until the time.
    bool wait_empty(std::chrono::steady_clock::time_point until);

    // Answers everything still waiting with answer.
    void fail_all(const Answer &answer);

    // Answers the qos 2 publications still waiting with answer. Once the
    // connection that carried them is gone, a confirmation can come from
    // a broker session that never saw them, so none may count as one.
    void fail_qos2(const Answer &answer);

  private:
    struct Slot {
        Pending *waiting = nullptr;
        // A confirmation that came before add() could file its publication:
        // valid only when its number is newer than add()'s mark.
        uint64_t early_seq = 0;
        int early_reason = 0;
    };

    void link(Pending *p);
    void unlink(Pending *p);
    void release(size_t n);
    void finish_list(Pending *list, const Answer &answer);
    void run();

    Finisher &finisher_;
    std::mutex mu_;
    std::condition_variable timer_cv_;
    std::condition_variable empty_cv_;
    std::vector<Slot> slots_; // indexed by MQTT message id
    Pending *head_ = nullptr; // oldest, first to expire
    Pending *tail_ = nullptr;
    std::atomic<uint64_t> seq_{0};
    std::atomic<size_t> count_{0}; // reserved or waiting
    bool stopping_ = false;
    std::thread timer_;
};

} // namespace vantord

#endif
