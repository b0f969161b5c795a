// The one connection to the MQTT broker, driven by vantord's loop: a
// libmosquitto client without a thread of its own, a fresh one for every
// attempt, reconnecting with a bounded exponential back-off.
#ifndef VANTORD_BROKER_SESSION_H
#define VANTORD_BROKER_SESSION_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "loop.h"
#include "notify.h"
#include "session.h"
#include "stats.h"

namespace vantord
{

class BrokerSession final : public Session, public IoHandler
{
  public:
    // The first wait; it doubles after every round of the broker list
    // that got no session (or only short ones), up to max-backoff.
    static constexpr milliseconds kMinBackoff{500};
    // An attempt that has no CONNACK this long after it started is given
    // up (name resolution and the TLS setup included).
    static constexpr milliseconds kConnectDeadline{5000};
    // A session up at least this long starts the back-off over; one that
    // ends sooner is treated like a failed attempt.
    static constexpr milliseconds kStableAfter{10000};
    // How long stop() waits for the DISCONNECT to be written.
    static constexpr milliseconds kStopBound{1000};

    // config, events and stats must outlive the session; loop too, and it
    // must be the loop that runs on this thread. notifier, when given (and
    // then outliving the session too), is told each change of its status.
    BrokerSession(Loop &loop, const Config &config, SessionEvents &events,
                  Stats &stats, Notifier *notifier = nullptr);
    // Waits for the connector thread (which may be inside a name lookup)
    // and destroys any client. Tells events nothing.
    ~BrokerSession();
    BrokerSession(const BrokerSession &) = delete;
    BrokerSession &operator=(const BrokerSession &) = delete;

    // Checks the settings libmosquitto can check without the network (the
    // user name, the TLS files), logging what is wrong and returning
    // false; otherwise starts the first attempt at once.
    bool start();
    // Ends the session for good: when up, writes a DISCONNECT (waiting at
    // most kStopBound for it), and attempts no more. done runs on the
    // loop once that is over, never inside stop().
    void stop(std::function<void()> done);

    bool up() const override;
    uint16_t next_mid() const override;
    int publish(const char *topic, const void *payload, size_t len, int qos,
                bool retain, uint32_t expiry_s, const std::string &props,
                int *mid) override;
    void restart(const std::string &why) override;

    // A publication of vantord's own (the state and stats topics): handed
    // to the connection while up (and, for the state, while stopping),
    // never told to the events, never stored. Returns a libmosquitto
    // error code.
    int publish_own(const std::string &topic, const std::string &payload,
                    int qos, bool retain);

    void on_io(uint32_t events) override;

    // Where the session is; it changes only through enter(), along the
    // transitions that allowed() names (the diagram is in the design
    // notes of broker_session.cpp).
    enum class Phase : uint8_t {
        idle,      // before start()
        waiting,   // for the back-off to pass
        resolving, // the connector has the client (connect_async)
        tcp,       // the TCP connect is pending
        tls,       // the TLS handshake is going on
        connack,   // CONNECT sent or queued, no CONNACK yet
        up,
        stopping, // writing the DISCONNECT
        stopped,
    };
    static bool allowed(Phase from, Phase to);
    static const char *name(Phase phase);

  private:
    struct Attempt;
    class Connector;

    // The one setter of phase_: refuses (and logs) a transition that
    // allowed() does not name, otherwise does the work that goes with
    // entering next (and with leaving up). The events may be told
    // something in it, last: the caller looks at phase_ afterwards.
    bool enter(Phase next);
    void begin_attempt();
    void handed_back(const std::shared_ptr<Attempt> &a);
    void tcp_ready(uint32_t events);
    void handshake(uint32_t events);
    void drive(uint32_t events);
    void on_misc();
    void on_deadline();
    void stopping_io(uint32_t events);
    bool farewell();
    void disconnect();

    // After every call into libmosquitto: follows up on what its callbacks
    // recorded. True when the attempt the call was made for is over (or
    // was replaced by what an event handler did): touch nothing of it.
    bool after_call(const std::shared_ptr<Attempt> &a, int rc, int err);
    void became_up(Attempt &a);
    void deliver();
    void update_interest();
    void set_interest(uint32_t events);
    void drop_fd();
    void teardown();

    // login: the broker's refusal of vantord's login credentials, empty
    // for any other failure (a failed certificate check is read from why).
    void failed(const std::string &why, const std::string &login = "");
    // hung_up: the broker ended it (session_down says so); by_broker is
    // wider, for the log: also a connection that failed with any error.
    void lost(const std::string &why, bool by_broker, bool restarting,
              bool hung_up = false);
    void finish_stop();
    // Which entry and address come next once the current attempt or
    // session has ended, and after how long (0: at once).
    milliseconds plan_next(bool session_ended, bool grow, std::string *next);
    std::string where() const;
    // where(), with the address in use when the entry is a name.
    std::string where_connected() const;
    void tell_status(const std::string &status);

    Loop &loop_;
    const Config &config_;
    SessionEvents &events_;
    BrokerCounts &counts_;
    Notifier *notifier_;
    // Posted tasks hold this; it is cleared when the session goes, so a
    // connector result arriving later only destroys its client.
    std::shared_ptr<BrokerSession *> self_;
    std::unique_ptr<Connector> connector_;
    bool tls_ = false;

    Phase phase_ = Phase::idle;
    std::shared_ptr<Attempt> conn_; // the current attempt, if any
    // A duplicate of the client's socket: it is what the loop watches, so
    // that libmosquitto closing its own descriptor inside a call cannot
    // leave the loop watching a number that something else then reuses.
    int fd_ = -1;
    bool watched_ = false;
    uint32_t interest_ = 0;

    Loop::TimerId deadline_ = 0;
    Loop::TimerId retry_ = 0;
    Loop::TimerId misc_ = 0;
    Loop::TimerId stop_timer_ = 0;
    milliseconds backoff_ = kMinBackoff;
    milliseconds max_backoff_;
    milliseconds retry_in_{0}; // the wait waiting arms
    // The broker list, the entry in use or being tried and which of the
    // addresses its name resolves to; how many entries the current round
    // has tried; the address of the session that is up.
    std::vector<BrokerEntry> entries_;
    size_t entry_ = 0;
    size_t address_ = 0;
    size_t round_tried_ = 0;
    std::string address_text_;
    // What the phase cannot say (the design notes have each one's rule).
    // Per entry: a failed attempt was logged, no more until up.
    std::vector<bool> quiet_;
    // The hints about what a broker may not support: once each.
    bool hinted_qos2_ = false;
    bool hinted_mqtt5_ = false;
    bool announced_ = false;  // events heard session_up and not yet _down
    bool hung_up_ = false;    // the session being left was ended by the broker
    bool delivering_ = false; // deliver() is on the stack
    Time up_since_{};
    uint16_t last_mid_ = 0;
    // The ids of vantord's own publications not yet done with in this
    // session, kept from the events; of those, the offline state's while
    // stopping waits for its PUBACK.
    std::vector<uint16_t> own_mids_;
    uint16_t farewell_mid_ = 0;
    std::vector<std::function<void()>> done_;
};

} // namespace vantord

#endif
