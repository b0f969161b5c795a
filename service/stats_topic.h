// The stats published to the broker (stats-topic), every stats-interval,
// for a fleet's view of its devices.
#ifndef VANTORD_STATS_TOPIC_H
#define VANTORD_STATS_TOPIC_H

#include <cstdint>
#include <functional>
#include <string>

#include "broker_session.h"
#include "config.h"
#include "loop.h"
#include "outbox.h"

namespace vantord
{

class StatsTopic
{
  public:
    // json renders the stats; every reference must outlive this.
    StatsTopic(Loop &loop, const Config &config, BrokerSession &session,
               const Outbox &outbox, std::function<std::string()> json);
    ~StatsTopic();
    StatsTopic(const StatsTopic &) = delete;
    StatsTopic &operator=(const StatsTopic &) = delete;

    // Arms the first interval; nothing at all without a stats topic.
    void start();

    uint64_t published() const
    {
        return published_;
    }
    uint64_t skipped() const
    {
        return skipped_;
    }

  private:
    void due();

    Loop &loop_;
    const Config &config_;
    BrokerSession &session_;
    const Outbox &outbox_;
    std::function<std::string()> json_;
    Loop::TimerId timer_ = 0;
    uint64_t published_ = 0;
    uint64_t skipped_ = 0;
};

} // namespace vantord

#endif
