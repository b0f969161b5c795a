// What the outbox needs of a connection to the broker, and what it hears
// back. BrokerSession (broker.h) is the real one; unit tests drive the
// outbox with a stand-in.
#ifndef VANTORD_SESSION_H
#define VANTORD_SESSION_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantord
{

// What the broker allows in one session, known once it accepted us.
struct SessionLimits {
    // qos 1 and 2 publications on the wire at once: the broker's receive
    // maximum over MQTT 5, or vantord's own limit over MQTT 3.1.1.
    size_t window = 20;
    // Of those, qos 2 at most: over MQTT 3.1.1 a broker past its own limit
    // may complete a qos 2 exchange and drop the message (mosquitto does
    // beyond its max_inflight_messages), while qos 1 has no such limit.
    size_t qos2_window = 20;
    // The highest qos the broker takes (MQTT 5 CONNACK, or max-qos).
    int max_qos = 2;
};

// Told by the session, always on the loop thread. session_published may
// come from inside Session::publish (libmosquitto writes a qos 0 message
// at once and reports it before publish returns); session_down never
// does. Confirmations may still come once up() is false, before
// session_down.
class SessionEvents
{
  public:
    // The broker accepted the connection (CONNACK); a new clean session.
    virtual void session_up(const SessionLimits &limits) = 0;
    // mid is done with: for a qos 0 publication, written to the socket in
    // full; for qos 1, its PUBACK; for qos 2, its PUBCOMP, or a PUBREC
    // that refuses it. reason is the MQTT 5 reason code (0x80 and above
    // refuse), 0 over MQTT 3.1.1 and for qos 0.
    virtual void session_published(uint16_t mid, int reason) = 0;
    // A session that was up has ended: nothing sent in it will be
    // confirmed, and its message ids mean nothing any more. hung_up: the
    // broker ended it (it sent DISCONNECT, closed or reset the
    // connection), not vantord (a stop, a restart) nor a network that
    // stopped carrying it (the keepalive, a timeout, an unreachable host).
    virtual void session_down(bool hung_up) = 0;
    // The topic of the oldest publication the broker has not confirmed,
    // or empty: for the log line when the broker hangs up on us.
    virtual std::string oldest_unconfirmed_topic() const = 0;

  protected:
    ~SessionEvents() = default;
};

class Session
{
  public:
    // A CONNACK accepted us and the connection is still there (false as
    // soon as it is gone, before session_down is told).
    virtual bool up() const = 0;

    // The message id that the next publish() will use: libmosquitto counts
    // 1, 2, ... 65535, 1 in each session, for every qos.
    virtual uint16_t next_mid() const = 0;

    // Hands one publication to the connection (only while up()); the
    // payload is copied before the call returns. Over MQTT 5, expiry_s,
    // when not 0, is sent as the message expiry interval, and props (the
    // publication's properties as properties.h encodes them, empty for
    // none) with it, but for an expiry of their own, which expiry_s
    // replaces; over MQTT 3.1.1 neither is sent. Returns a libmosquitto
    // error code (MOSQ_ERR_MALFORMED_PACKET for props that do not decode);
    // *mid receives the id used.
    virtual int publish(const char *topic, const void *payload, size_t len,
                        int qos, bool retain, uint32_t expiry_s,
                        const std::string &props, int *mid) = 0;

    // Ends the current session (the broker is not answering something it
    // should have) and starts a new one after the back-off; the reason is
    // logged.
    virtual void restart(const std::string &why) = 0;

  protected:
    ~Session() = default;
};

} // namespace vantord

#endif
