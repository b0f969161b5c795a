// A minimal MQTT 3.1.1 broker on 127.0.0.1, for what a real broker will
// not do on request: never answer a CONNECT, sit on one publication's
// acknowledgement and hand it over late, or hang up (or reset the
// connection) on a topic it does not like. It accepts any number of
// connections on a thread of its own and answers CONNECT with CONNACK 0,
// PINGREQ with PINGRESP, a qos 1 PUBLISH with PUBACK, a qos 2 PUBLISH
// with PUBREC and PUBREL with PUBCOMP. It delivers nothing to anyone: it
// only records.
#ifndef VANTOR_TESTS_STAND_IN_BROKER_H
#define VANTOR_TESTS_STAND_IN_BROKER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vt
{

class StandInBroker
{
  public:
    struct Options {
        // false: a CONNECT is read and never answered.
        bool connack = true;
        // A PUBLISH to this topic makes the broker close that connection
        // at once, without acknowledging it.
        std::string hang_up_on_topic;
        // The same, but with a reset (RST) rather than an orderly close,
        // as a broker that exits with unread input does: what it wrote
        // before, the acknowledgements of earlier publications, is still
        // read by the client ahead of the reset.
        std::string reset_on_topic;
        // A qos 1 or 2 PUBLISH to this topic is not acknowledged: its
        // packet id stays with the broker, as if still being worked on,
        // until release_held(). A later PUBLISH carrying an id that is
        // held this way (which a client must not send) is recorded and
        // not acknowledged either: the one acknowledgement the id gets is
        // the held one.
        std::string ignore_topic;
        // The PUBLISH that is the broker's hang_up_after-th (counted over
        // every connection) makes it close that connection at once,
        // without acknowledging it; once. 0: never.
        int hang_up_after = 0;
        // A qos 2 PUBLISH is answered with PUBACK, as a broker that
        // supports qos 1 at most and says nothing of it does.
        bool puback_qos2 = false;
        // The loopback address it listens on (all of 127/8 is loopback).
        uint32_t address = 0x7f000001;
    };

    explicit StandInBroker(Options options);
    ~StandInBroker();
    StandInBroker(const StandInBroker &) = delete;
    StandInBroker &operator=(const StandInBroker &) = delete;

    int port() const;
    std::vector<std::string> topics() const; // every PUBLISH received, in order
    int connections() const;                 // accepted so far

    // Topics of the qos 1 and 2 publications acknowledged so far (PUBACK
    // sent, or PUBCOMP for qos 2), in that order.
    std::vector<std::string> acknowledged() const;
    int acknowledged_count() const; // the same, counted
    // Packet ids held for ignore_topic and not yet released.
    int held() const;
    // PUBLISHes that came with an id the broker still held.
    int reused_ids() const;
    // Sends the acknowledgement of every held packet id on the connection
    // it came from (PUBACK, or PUBREC for qos 2), once; returns how many.
    int release_held();
    // From now on, hangs up on this topic instead (empty: on none).
    void hang_up_on(const std::string &topic);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vt

#endif
