// A stand-in for the broker session, for driving vantord's core in unit
// tests without a broker, and a recorder of the outbox's answers.
#ifndef VANTORD_TESTS_FAKE_SESSION_H
#define VANTORD_TESTS_FAKE_SESSION_H

#include <string>
#include <vector>

#include <mosquitto.h>

#include "outbox.h"
#include "session.h"

namespace vantord
{

// What a libmosquitto client does with ids: 1, 2, ... 65535, 1, for every
// publication of every qos; and what it may do with a qos 0 one: write it
// and report it before publish returns.
class FakeSession final : public Session
{
  public:
    struct Sent {
        std::string topic;
        int qos;
        uint16_t mid;
        uint32_t expiry_s;
        std::string props;
    };
    explicit FakeSession(SessionEvents &events) : events_(events) {}

    bool up() const override
    {
        return up_;
    }
    uint16_t next_mid() const override
    {
        return static_cast<uint16_t>(last_ == 65535 ? 1 : last_ + 1);
    }
    int publish(const char *topic, const void *, size_t, int qos, bool,
                uint32_t expiry_s, const std::string &props, int *mid) override
    {
        if (!up_)
            return MOSQ_ERR_NO_CONN;
        if (fail_rc != MOSQ_ERR_SUCCESS)
            return fail_rc;
        last_ = next_mid();
        *mid = last_;
        sent.push_back({topic, qos, last_, expiry_s, props});
        if (qos == 0 && write_qos0_at_once)
            events_.session_published(last_, 0);
        return MOSQ_ERR_SUCCESS;
    }
    void restart(const std::string &why) override
    {
        restarts.push_back(why);
        down();
    }

    // A new session, the old one ended first.
    void go_up(size_t window = 20, int max_qos = 2, size_t qos2_window = 20)
    {
        down();
        up_ = true;
        last_ = 0;
        SessionLimits limits;
        limits.window = window;
        limits.qos2_window = qos2_window;
        limits.max_qos = max_qos;
        events_.session_up(limits);
    }
    // hung_up: the broker ended it, rather than vantord or the network.
    void down(bool hung_up = false)
    {
        if (!up_ && !lost_)
            return;
        up_ = false;
        lost_ = false;
        events_.session_down(hung_up);
    }
    // The connection is gone and the session not told yet: up() is false
    // while confirmations read before the end may still come.
    void lose()
    {
        if (up_)
            lost_ = true;
        up_ = false;
    }
    void confirm(uint16_t mid, int reason = 0)
    {
        events_.session_published(mid, reason);
    }

    std::vector<Sent> sent;
    std::vector<std::string> restarts;
    bool write_qos0_at_once = true;
    int fail_rc = MOSQ_ERR_SUCCESS;

  private:
    SessionEvents &events_;
    bool up_ = false;
    bool lost_ = false; // lose() and no down() yet
    uint16_t last_ = 0;
};

// The outbox's answers, in the order given, each with the tag its
// publication was submitted under (keys[0]).
struct Got {
    uint64_t tag;
    Answer answer;
};

// It counts the answers that came from inside Outbox::submit, which must
// be none: the tests' submit sets in_submit around the call.
class Recorder final : public Answerer
{
  public:
    void answered(Outgoing &pub, const Answer &answer) override
    {
        inside_submit += in_submit ? 1 : 0;
        got.push_back({pub.keys[0], answer});
    }
    std::vector<Got> got;
    bool in_submit = false;
    size_t inside_submit = 0;
};

} // namespace vantord

#endif
