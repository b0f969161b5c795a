// The requests of vantord's clients: status, stats and publish, each
// answered exactly once per request id, and resends answered without
// publishing again.
#ifndef VANTORD_REQUESTS_H
#define VANTORD_REQUESTS_H

#include <memory>
#include <vector>

#include "config.h"
#include "dedup.h"
#include "loop.h"
#include "outbox.h"
#include "server.h"
#include "session.h"
#include "stats.h"

namespace vantord
{

class Requests final : public RequestHandler, public Answerer
{
  public:
    Requests(Loop &loop, const Config &config, Stats &stats);
    ~Requests();

    void bind(Server &server, Session &session, Outbox &outbox)
    {
        server_ = &server;
        session_ = &session;
        outbox_ = &outbox;
    }

    // New publications are refused from now on; resends of those in
    // progress still get their answers.
    void stop_taking()
    {
        stopping_ = true;
    }

    void on_request(Connection &conn, const uint8_t *backtrace,
                    size_t backtrace_size, const uint8_t *body,
                    size_t size) override;
    void on_oversized(Connection &conn, const uint8_t *backtrace,
                      size_t backtrace_size, uint64_t size) override;
    void answered(Outgoing &pub, const Answer &answer) override;

  private:
    void refuse_too_large(Connection &conn, const uint8_t *backtrace,
                          size_t backtrace_size, uint64_t size);
    void refuse_not_allowed(Connection &conn, const uint8_t *backtrace,
                            size_t backtrace_size, bool publication);
    void publish(Connection &conn, const Requester &from, const uint8_t *body,
                 size_t size);
    // Answers a new publication at once with a refusal, and counts it.
    void refuse(Connection &conn, const uint8_t *backtrace,
                size_t backtrace_size, const Answer &answer);
    std::string stats_json() const;
    void send(uint64_t conn, const Requester &to, const Body &body);
    void reply(Connection &conn, const uint8_t *backtrace,
               size_t backtrace_size, const Body &body);
    void arm_expiry();
    void trim_if_burst_over();

    Loop &loop_;
    const Config &config_;
    Stats &stats_;
    Outbox *outbox_ = nullptr;
    Server *server_ = nullptr;
    Session *session_ = nullptr;
    Dedup dedup_;
    bool stopping_ = false;
    Loop::TimerId expiry_ = 0;
    size_t peak_ = 0; // most requests remembered since the last trim
    size_t answered_since_trim_ = 0;
    bool trim_scheduled_ = false;
    std::unique_ptr<uint32_t[]> aligned_; // a body copied to read in place
    size_t aligned_size_ = 0;
};

} // namespace vantord

#endif
