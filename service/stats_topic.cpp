// Design notes
//
// One timer, every stats-interval from start(), and nothing else: no
// timer, no work at all when stats-topic is not set. When it is due, the
// stats JSON (the body of the stats reply) goes to the broker at qos 0,
// not retained, as a publication of vantord's own: not a client's, so
// never answered, counted or stored. It never goes ahead of a backlog:
// while the outbox holds anything for the broker (queued, in the store,
// or a session being renewed) or the session is down, that interval is
// skipped, and the next one tries again; the figures are a view, and one
// that is late says less than the one after it.
#include "stats_topic.h"

#include <chrono>

#include <mosquitto.h>

#include "log.h"

namespace vantord
{

StatsTopic::StatsTopic(Loop &loop, const Config &config, BrokerSession &session,
                       const Outbox &outbox, std::function<std::string()> json)
    : loop_(loop), config_(config), session_(session), outbox_(outbox),
      json_(std::move(json))
{
}

StatsTopic::~StatsTopic()
{
    if (timer_ != 0)
        loop_.cancel(timer_);
}

void StatsTopic::start()
{
    if (config_.stats_to.empty() || timer_ != 0)
        return;
    timer_ = loop_.after(std::chrono::seconds(config_.stats_interval),
                         [this] { due(); });
}

void StatsTopic::due()
{
    timer_ = 0;
    if (outbox_.idle_for_broker() &&
        session_.publish_own(config_.stats_to, json_(), 0, false) ==
            MOSQ_ERR_SUCCESS)
        published_++;
    else
        skipped_++;
    start();
}

} // namespace vantord
