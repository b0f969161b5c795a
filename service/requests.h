// The requests of vantord's clients: status, stats and publish, each
// answered exactly once per request id, and resends answered without
// publishing again.
#ifndef VANTORD_REQUESTS_H
#define VANTORD_REQUESTS_H

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "acl.h"
#include "config.h"
#include "dedup.h"
#include "loop.h"
#include "outbox.h"
#include "server.h"
#include "session.h"
#include "stats.h"

namespace vantord
{

class Store;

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

    // Takes in the requests of the qos 2 publications a vantord before
    // this one stored, as long as their answers may still be asked for
    // (Dedup::kRetention after them, by the wall clock, now_ms): a
    // resend of one is answered as it stands now (stored, or confirmed
    // once delivered), not published again. Before anything is served.
    void recall(Store &store, int64_t now_ms);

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

    // A stats reply is rendered at most once per turn, and reused for
    // this long while nothing it shows has changed but the count of the
    // stats replies made from it.
    static constexpr milliseconds kStatsFresh{100};
    // The stats as the stats reply shows them (and the stats topic).
    std::string stats_json() const;
    // How often the stats reply was rendered (for the tests).
    uint64_t stats_renders() const
    {
        return stats_renders_;
    }

  private:
    void refuse_too_large(Connection &conn, const uint8_t *backtrace,
                          size_t backtrace_size, uint64_t size);
    void refuse_not_allowed(Connection &conn, const uint8_t *backtrace,
                            size_t backtrace_size, bool publication);
    void publish(Connection &conn, const Requester &from, const uint8_t *body,
                 size_t size);
    // Whether acl-file lets the peer publish pub, whose topic it sent as
    // topic (before the topic prefix); if not, it is answered here, with
    // the rule that refused it.
    bool acl_allows(Connection &conn, const Publication &pub, const char *topic,
                    size_t topic_len, const uint8_t *bt, size_t bt_size);
    const std::string &name_of(uint32_t uid) const;
    // Answers a new publication at once with a refusal, and counts it.
    void refuse(Connection &conn, const uint8_t *backtrace,
                size_t backtrace_size, const Answer &answer);
    void dead_letters(Connection &conn, const uint8_t *backtrace,
                      size_t backtrace_size, const uint8_t *body, size_t size);
    const Body &stats_body();
    const Body &not_allowed_body(uid_t uid);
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
    std::string prefixed_topic_; // the topic of the publication at hand
    std::string props_;          // the properties of the publication being read

    // What a stats reply shows that can be read without rendering it: when
    // none of it changed, neither did the reply (but for its uptime, the
    // broker's last failure while it stays away, and the store's figures
    // that change without a change here).
    struct StatsSeen {
        PublicationCounts publications;
        ClientCounts clients;
        uint64_t replies_sent;
        uint64_t broker[3]; // connected, connects, losses
        uint64_t now[4];    // connected clients, outbox messages, bytes, window
    };
    StatsSeen stats_seen() const;
    std::optional<Body> stats_reply_;
    StatsSeen stats_seen_{};
    Time stats_at_{};
    uint64_t stats_served_ = 0; // replies made from it
    bool stats_this_turn_ = false;
    uint64_t stats_renders_ = 0;
    // The refusal of a peer off the allow lists names its uid: built once
    // for each of the last few uids refused.
    struct Refused {
        uid_t uid = 0;
        std::unique_ptr<Body> body;
    };
    std::array<Refused, 8> refused_;
    size_t refused_next_ = 0;

    // acl-file's checks, and its refusals by uid (a flat table, bounded
    // as the outbox's) and in the log, at most one line per 10 s.
    Acl acl_;
    struct AclRefused {
        uint32_t uid;
        uint64_t count;
    };
    std::vector<AclRefused> acl_refused_;
    Burst acl_burst_;
    // The users' names the stats show, looked up once each.
    mutable std::vector<std::pair<uint32_t, std::string>> names_;
};

} // namespace vantord

#endif
