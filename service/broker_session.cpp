// Design notes
//
// libmosquitto is used without its thread and without mosquitto_loop():
// the loop watches the client's socket and calls mosquitto_loop_read,
// mosquitto_loop_write and (on a timer) mosquitto_loop_misc itself. Only
// mosquitto_connect_async blocks (name resolution, loading the TLS files
// into a context, the start of the TCP connect); it runs on the connector
// thread, which has the client to itself until it posts it back.
//
// Every attempt gets a fresh client: clean session, message ids from 1,
// and nothing unconfirmed in the last session can be resent into the next
// one.
//
// An attempt dials one address of one entry of the broker list. The
// connector resolves the entry's name and dials the address the attempt
// names, by number (libmosquitto would dial only the first address that
// does not fail at once); with TLS it hands libmosquitto the name, which
// the certificate is checked against. plan_next() alone picks what comes
// after an attempt or a session: a failed attempt goes on at once to the
// entry's next address, then to the next entry; after a round in which
// every entry failed comes the back-off, which doubles up to max-backoff,
// and a round from the first entry (failover) or from the next one
// (round-robin). A lost session starts a round after the back-off; it
// grows it unless the broker's hang-up is put down to one publication.
//
// The phases (BrokerSession::Phase). phase_ changes only in enter(), and
// only along kTransitions; anything else is a fault of this file, which
// debug builds stop at and release builds log and refuse:
//
//   idle ------- start() ------> resolving
//   waiting ---- back-off -----> resolving
//   resolving -- handed back --> tcp
//   tcp -------- connected ----> tls (TLS configured) or connack
//   tls -------- handshake ----> connack
//   connack ---- CONNACK ------> up
//   resolving, tcp, tls, connack -- failed() --> waiting
//   up --------- lost() -------> waiting
//   up --------- stop() -------> stopping
//   stopping --- DISCONNECT written, or kStopBound --> stopped
//                (with a state topic, the DISCONNECT waits for the
//                offline state's PUBACK)
//   idle, waiting, resolving, tcp, tls, connack -- stop() --> stopped
//
// failed() is a refusal, an error or the deadline: an attempt has
// kConnectDeadline to get from resolving to up (each address its own);
// tcp waits for EPOLLOUT
// and then asks SO_ERROR, tls runs the handshake (if TLS is configured).
//
// What entering a phase does, in enter() alone: resolving makes the
// Attempt (ids from 1 again), arms the deadline and hands the attempt to
// the connector; tcp watches for EPOLLOUT; up cancels the deadline and
// starts the keepalive timer (misc_); waiting tears the attempt down and
// arms the retry after retry_in_, which plan_next() set; stopping cancels the
// keepalive and arms kStopBound; stopped cancels the retry and tears
// down. Leaving up tells session_down, last, when session_up was told.
// session_up itself is told by became_up, once the limits are read from
// the CONNACK and the socket is still open.
//
// Invariants:
// - conn_ is set from resolving to stopping and empty in idle, waiting
//   and stopped; the deadline runs only from resolving to connack, the
//   retry only in waiting, the keepalive only in up, stop_timer_ only in
//   stopping.
// - fd_ (the duplicate the loop watches) exists from tcp on, until
//   libmosquitto closed its socket or the attempt is torn down.
// - No handler of SessionEvents runs inside libmosquitto, and each is the
//   last thing its caller does before looking at phase_ and conn_ again:
//   a handler may publish, restart or stop the session.
//
// The flags the phase cannot say:
// - announced_: session_up was told and session_down not yet. It implies
//   up; up without it is a session accepted and closed by the same read,
//   which lost() ends without a session_down, as no session_up came.
// - quiet_: per entry, a failed attempt was logged; no more are until a
//   session is up (a history across attempts).
// - entry_, address_, round_tried_: where in the list the current or next
//   attempt is; changed only by plan_next().
// - hinted_qos2_, hinted_mqtt5_: the hint about a broker that answers qos 2
//   with PUBACK, and the one about a broker that hangs up on an MQTT 5
//   CONNECT, were logged; each is logged once.
// - delivering_: deliver() is on the stack, so a publish from inside
//   session_published does not nest a second one.
// - watched_: fd_ is in the loop's set (a watch can fail, and an interest
//   of 0 is still watched).
// - own_mids_: the ids of vantord's own publications in this session, not
//   yet done with; farewell_mid_, while stopping, the offline state's.
//
// vantord's own publications (publish_own) are the state topic's and the
// stats topic's: no client's, so the events never hear of them (deliver()
// drops their ids) and the outbox never meets an id it did not send; its
// prediction of the next id (next_mid) still holds, as every publish goes
// through last_mid_. The state's online payload is published in
// became_up, before session_up: it takes the session's first id and goes
// to the socket ahead of anything the outbox sends, stored or live. Its
// offline payload is the will (configure), which the broker publishes
// when the connection ends without a DISCONNECT; and stop() publishes it
// before the DISCONNECT, waiting for its PUBACK within the same
// kStopBound (past it the connection just ends, and the will says the
// same).
// - hung_up_: the session being left was ended by the broker, for the
//   session_down that enter() tells. What libmosquitto lets us tell apart
//   (broker_hung_up): a DISCONNECT from the broker, its end of the
//   connection read (MOSQ_ERR_CONN_LOST) or a reset (ECONNRESET, EPIPE)
//   are the broker's; a stop or a restart of ours, a keepalive the broker
//   did not answer, a timeout or an unreachable network are not. A
//   middlebox that resets the connection looks like the broker; a broker
//   that stops answering looks like the network.
//
// libmosquitto 2.0.11 (the version Debian 12 ships; read in its source):
// what this file relies on beyond its documentation. The tests of
// LibmosquittoContract check the points marked (pinned) on a real broker,
// so that another version that differs fails there by name.
// - Callbacks run only inside the calls made here, on the calling thread:
//   loop_read, loop_write, loop_misc, publish and disconnect (and the log
//   callback inside connect_async, on the connector thread). They only
//   record (Attempt); the session acts once the call has returned, so no
//   handler of SessionEvents can destroy the client under libmosquitto.
//   (pinned)
// - A publish made outside a callback goes to the socket inside
//   mosquitto_publish (packet__queue writes at once when not threaded and
//   not in a callback), and a qos 0 publication written in full is
//   reported from inside it: session_published is told after publish
//   returns. MOSQ_OPT_SEND_MAXIMUM at its highest holds none back over
//   MQTT 3.1.1 (over MQTT 5 the CONNACK's receive maximum replaces it):
//   the outbox keeps the window. (pinned)
// - Message ids: a client counts 1, 2, ... 65535, 1 (never 0), one for
//   every publish whatever its qos, from 1 in a new client; the checks of
//   topic, qos and size come first and take none, and *mid is set as soon
//   as one is taken. next_mid() predicts the id from this. (pinned)
// - mosquitto_loop_read reads as many packets as it has messages in
//   flight, whatever its max_packets: acknowledgements and the reset
//   behind them can come in the one call that then closes the socket.
//   Hence up() asks mosquitto_socket() too. (pinned)
// - It closes its socket itself inside loop_read, loop_write, loop_misc
//   (mosquitto__loop_rc_handle, the keepalive check, a failed handshake)
//   and disconnect, and mosquitto_socket() says -1 from then on. The loop
//   watches a duplicate of that descriptor, which only this file closes,
//   through Loop::close. (pinned for loop_read)
// - After a DISCONNECT from the broker, on_disconnect may come again with
//   0 from the next read of the closed socket: the first one counts. The
//   CONNACK's properties live only during on_connect.
// - mosquitto_connect_async leaves the TCP connect pending and the CONNECT
//   written or queued; the error of a connect that failed goes to the
//   first write on the socket (with TLS, the handshake's, inside
//   connect_async: connect_errno). mosquitto_new leaves errno alone for a
//   client id that is not UTF-8.
// - With TLS, a connect that fails before the handshake started looks to
//   libmosquitto like a handshake in progress (SSL_ERROR_SYSCALL sets
//   want_connect), and it would wait on a dead socket forever; and its
//   want_write flag stays set from the first handshake write until the
//   next application write, which would make EPOLLOUT fire without end.
//   So the TCP connect is checked here (SO_ERROR), and while the handshake
//   is on, the interest comes from OpenSSL's own state, not from
//   mosquitto_want_write; mosquitto_loop_read only takes the handshake a
//   step further.
#include "broker_session.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>

#include "log.h"
#include "notify.h"
#include "properties.h"

namespace vantord
{

namespace
{

constexpr int kSendMaximum = 65535;
constexpr milliseconds kMiscEvery{1000};
constexpr uint32_t kOut = EPOLLOUT;

// libmosquitto packs the connection's own error numbers into MOSQ_ERR_ERRNO
// and getaddrinfo's into MOSQ_ERR_EAI. Its own texts end in a full stop,
// which does not fit inside a log line.
std::string mosq_error(int rc, int err)
{
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(err);
    if (rc == MOSQ_ERR_EAI)
        return std::string("cannot resolve the host name: ") +
               gai_strerror(err);
    if (rc == MOSQ_ERR_KEEPALIVE)
        return "the broker did not answer within the keepalive";
    std::string text = mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

// Whether an error that ended a session is the broker's doing: it closed
// the connection (libmosquitto reads its end: MOSQ_ERR_CONN_LOST) or reset
// it (ECONNRESET, or EPIPE on a write). A keepalive without an answer, a
// timeout, an unreachable host or network are the network's; a protocol
// error is ours to look into.
bool broker_hung_up(int rc, int err)
{
    return rc == MOSQ_ERR_CONN_LOST ||
           (rc == MOSQ_ERR_ERRNO && (err == ECONNRESET || err == EPIPE));
}

std::string trimmed(const char *text)
{
    std::string s = text != nullptr ? text : "";
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

// An encrypted private key would make OpenSSL prompt on the terminal; a
// service must fail instead.
int no_key_password(char *, int, int, void *)
{
    return 0;
}

// The state topic's qos: 1, or less when max-qos says so.
int state_qos(int max_qos)
{
    return std::min(1, max_qos);
}

std::string seconds_text(milliseconds d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s",
                  static_cast<double>(d.count()) / 1000.0);
    return text;
}

} // namespace

// One attempt and, if it got that far, its session: the client and what
// its callbacks recorded. Owned by the session, or by the connector while
// it is inside mosquitto_connect_async, or by a posted result on its way
// back; the last owner destroys the client.
struct BrokerSession::Attempt {
    Attempt() = default;
    ~Attempt()
    {
        if (mosq != nullptr)
            mosquitto_destroy(mosq);
    }
    Attempt(const Attempt &) = delete;
    Attempt &operator=(const Attempt &) = delete;

    // Options, user name and TLS: what start() checks on a client of its
    // own and every attempt sets again. *error says what was refused.
    static int configure(struct mosquitto *mosq, const Config &config,
                         std::string *error);

    static void on_connect(struct mosquitto *, void *self, int rc, int flags,
                           const mosquitto_property *props);
    static void on_disconnect(struct mosquitto *, void *self, int rc,
                              const mosquitto_property *);
    static void on_publish(struct mosquitto *, void *self, int mid, int reason,
                           const mosquitto_property *);
    static void on_log(struct mosquitto *, void *self, int level,
                       const char *text);

    struct mosquitto *mosq = nullptr;

    // Set by the session: the entry of the broker list, and which of the
    // addresses its name resolves to.
    std::string host;
    int port = 0;
    size_t index = 0;

    // Set by the connector.
    int rc = MOSQ_ERR_SUCCESS;
    size_t addresses = 1; // how many the name resolves to
    std::string address;  // the one dialled; empty: the name was

    std::string error;
    int connect_errno = 0; // errno as mosquitto_connect_async left it

    // libmosquitto's latest complaint (its log): what explains a TLS
    // failure. Written by whichever thread has the client.
    std::string detail;

    // Recorded by the callbacks, on the loop thread.
    bool connack = false;
    int connack_rc = 0;
    bool receive_max_given = false;
    uint16_t receive_max = 0;
    bool max_qos_given = false;
    uint8_t max_qos = 2;
    bool closed = false; // the first on_disconnect, the one that counts
    bool closed_by_broker = false;
    int close_rc = 0;
    bool hung_up = false; // see broker_hung_up
    std::string close_reason;
    bool sent_qos2 = false; // a qos 2 publication went out
    std::deque<std::pair<uint16_t, int>> published;

    // A publish could not be written: the connection is gone, though
    // libmosquitto has not noticed.
    std::string write_error;
    bool write_hung_up = false;
};

int BrokerSession::Attempt::configure(struct mosquitto *mosq,
                                      const Config &config, std::string *error)
{
    // The protocol first: the user name check depends on it.
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION,
                         config.mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, kSendMaximum);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);

    int rc = MOSQ_ERR_SUCCESS;
    if (!config.username.empty()) {
        rc = mosquitto_username_pw_set(
            mosq, config.username.c_str(),
            config.has_password ? config.password.c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error =
                "cannot use the broker user name: " + mosq_error(rc, errno);
            return rc;
        }
    }
    if (!config.cafile.empty() || !config.capath.empty()) {
        auto opt = [](const std::string &s) {
            return s.empty() ? nullptr : s.c_str();
        };
        rc = mosquitto_tls_set(mosq, opt(config.cafile), opt(config.capath),
                               opt(config.certfile), opt(config.keyfile),
                               no_key_password);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = "cannot use the TLS settings (cafile, capath, certfile, "
                     "keyfile): " +
                     mosq_error(rc, errno);
            return rc;
        }
        rc = mosquitto_tls_opts_set(
            mosq, 1,
            config.tls_version.empty() ? nullptr : config.tls_version.c_str(),
            config.ciphers.empty() ? nullptr : config.ciphers.c_str());
        if (rc == MOSQ_ERR_SUCCESS && !config.alpn.empty())
            rc = mosquitto_string_option(mosq, MOSQ_OPT_TLS_ALPN,
                                         config.alpn.c_str());
        if (rc == MOSQ_ERR_SUCCESS && config.tls_insecure)
            rc = mosquitto_tls_insecure_set(mosq, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = "cannot use the TLS settings (tls-version, ciphers, "
                     "alpn, tls-insecure): " +
                     mosq_error(rc, errno);
            return rc;
        }
    }
    if (!config.state_to.empty()) {
        // The broker publishes it when the connection ends without a
        // DISCONNECT: vantord killed, the device gone, the network lost.
        rc = mosquitto_will_set(mosq, config.state_to.c_str(),
                                static_cast<int>(config.state_offline.size()),
                                config.state_offline.data(),
                                state_qos(config.max_qos), true);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = "cannot use the state topic as the will: " +
                     mosq_error(rc, errno);
            return rc;
        }
    }
    return MOSQ_ERR_SUCCESS;
}

void BrokerSession::Attempt::on_connect(struct mosquitto *, void *self, int rc,
                                        int, const mosquitto_property *props)
{
    auto *a = static_cast<Attempt *>(self);
    a->connack = true;
    a->connack_rc = rc;
    // Read here: the properties are freed when the callback returns.
    uint16_t receive_max = 0;
    if (mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM,
                                      &receive_max, false) != nullptr) {
        a->receive_max_given = true;
        a->receive_max = receive_max;
    }
    uint8_t max_qos = 2;
    if (mosquitto_property_read_byte(props, MQTT_PROP_MAXIMUM_QOS, &max_qos,
                                     false) != nullptr) {
        a->max_qos_given = true;
        a->max_qos = max_qos;
    }
}

void BrokerSession::Attempt::on_disconnect(struct mosquitto *, void *self,
                                           int rc, const mosquitto_property *)
{
    int err = errno;
    auto *a = static_cast<Attempt *>(self);
    // After a DISCONNECT from the broker libmosquitto may call this again
    // with 0 from its next read of the closed socket.
    if (a->closed)
        return;
    a->closed = true;
    a->close_rc = rc;
    if (rc == 0 || rc >= 0x80) {
        // A DISCONNECT from the broker carries an MQTT 5 reason code (0
        // also when it was our own, which only stop() sends).
        a->closed_by_broker = true;
        a->hung_up = true;
        a->close_reason = rc == 0 ? std::string("the broker sent DISCONNECT")
                                  : "the broker sent DISCONNECT: " +
                                        trimmed(mosquitto_reason_string(rc));
        return;
    }
    a->closed_by_broker = rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
    a->hung_up = broker_hung_up(rc, err);
    a->close_reason = mosq_error(rc, err);
}

void BrokerSession::Attempt::on_publish(struct mosquitto *, void *self, int mid,
                                        int reason, const mosquitto_property *)
{
    auto *a = static_cast<Attempt *>(self);
    a->published.emplace_back(static_cast<uint16_t>(mid), reason);
}

void BrokerSession::Attempt::on_log(struct mosquitto *, void *self, int level,
                                    const char *text)
{
    // TLS failures (an untrusted certificate, say) are explained only
    // here; the latest one goes with the next failure report.
    if (level != MOSQ_LOG_ERR && level != MOSQ_LOG_WARNING)
        return;
    static_cast<Attempt *>(self)->detail = text;
}

// The thread that runs mosquitto_connect_async, one attempt at a time. It
// is created once and sleeps on its condition variable in between. A job
// handed over while it is busy waits (the newest replaces an older one
// that has not begun); one that comes back after the session gave up on
// it is destroyed on its way back.
class BrokerSession::Connector
{
  public:
    Connector(Loop &loop, const Config &config, bool tls,
              std::shared_ptr<BrokerSession *> owner)
        : loop_(loop), config_(config), tls_(tls), owner_(std::move(owner)),
          thread_([this] { run(); })
    {
    }

    // Waits for a call in progress to return; its client is destroyed.
    ~Connector()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
            job_.reset();
        }
        cv_.notify_all();
        thread_.join();
    }

    Connector(const Connector &) = delete;
    Connector &operator=(const Connector &) = delete;

    void submit(std::shared_ptr<Attempt> a)
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            job_ = std::move(a);
        }
        cv_.notify_all();
    }

  private:
    void run()
    {
        for (;;) {
            std::shared_ptr<Attempt> a;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return quit_ || job_ != nullptr; });
                if (quit_)
                    return;
                a = std::move(job_);
            }
            prepare(*a);
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (quit_)
                    return;
            }
            // The result owns the client from here; if the session is
            // gone or has moved on, the client goes with the task.
            std::shared_ptr<BrokerSession *> owner = owner_;
            loop_.post([owner, a = std::move(a)] {
                if (*owner != nullptr)
                    (*owner)->handed_back(a);
            });
        }
    }

    void prepare(Attempt &a)
    {
        const char *id =
            config_.client_id.empty() ? nullptr : config_.client_id.c_str();
        a.mosq = mosquitto_new(id, true, &a);
        if (a.mosq == nullptr) {
            a.rc = MOSQ_ERR_ERRNO;
            a.error = std::string("cannot create the MQTT client: ") +
                      std::strerror(errno);
            return;
        }
        a.rc = Attempt::configure(a.mosq, config_, &a.error);
        if (a.rc != MOSQ_ERR_SUCCESS)
            return;
        mosquitto_connect_v5_callback_set(a.mosq, Attempt::on_connect);
        mosquitto_disconnect_v5_callback_set(a.mosq, Attempt::on_disconnect);
        mosquitto_publish_v5_callback_set(a.mosq, Attempt::on_publish);
        mosquitto_log_callback_set(a.mosq, Attempt::on_log);

        // libmosquitto dials the first address of a name that does not
        // fail at once, and only that one: each is dialled here by number,
        // an attempt of its own. With TLS the name itself goes to
        // libmosquitto, which checks the certificate against it and sends
        // it in the handshake.
        std::string host = a.host;
        if (!tls_) {
            int gai = 0;
            std::vector<std::string> all = resolve(a.host, &gai);
            if (gai != 0) {
                a.rc = MOSQ_ERR_EAI;
                a.error = mosq_error(a.rc, gai);
                return;
            }
            a.addresses = all.size();
            if (a.index >= all.size()) {
                a.rc = MOSQ_ERR_NO_CONN;
                a.error = "the host name resolves to fewer addresses than "
                          "it did";
                return;
            }
            host = all[a.index];
            a.address = host;
        }
        errno = 0;
        a.rc = mosquitto_connect_async(a.mosq, host.c_str(), a.port,
                                       config_.keepalive);
        a.connect_errno = errno;
        if (a.rc != MOSQ_ERR_SUCCESS)
            a.error = mosq_error(a.rc, a.connect_errno);
    }

    // The addresses of a name, as numbers, in getaddrinfo's order and
    // each once; *gai is its error, if any.
    static std::vector<std::string> resolve(const std::string &host, int *gai)
    {
        addrinfo hints = {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        *gai = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        std::vector<std::string> all;
        if (*gai != 0)
            return all;
        for (addrinfo *p = res; p != nullptr; p = p->ai_next) {
            char text[NI_MAXHOST];
            if (getnameinfo(p->ai_addr, p->ai_addrlen, text, sizeof text,
                            nullptr, 0, NI_NUMERICHOST) != 0)
                continue;
            if (std::find(all.begin(), all.end(), text) == all.end())
                all.emplace_back(text);
        }
        freeaddrinfo(res);
        if (all.empty())
            *gai = EAI_NONAME;
        return all;
    }

    Loop &loop_;
    const Config &config_;
    const bool tls_;
    std::shared_ptr<BrokerSession *> owner_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<Attempt> job_; // guarded by mu_
    bool quit_ = false;            // guarded by mu_
    std::thread thread_;           // last: starts once the rest is set
};

namespace
{

// What a CONNACK's refusal says of vantord's login, in a few words; empty
// for a refusal of another kind.
std::string login_refused(bool mqtt5, int rc)
{
    switch (rc) {
    case 4: // 3.1.1
    case 0x86:
        return rc == 4 || mqtt5 ? "bad user name or password" : "";
    case 5: // 3.1.1
    case 0x87:
        return rc == 5 || mqtt5 ? "not authorised" : "";
    case 0x8C:
        return mqtt5 ? "bad authentication method" : "";
    default:
        return "";
    }
}

// A TLS handshake that failed on the certificate check, as OpenSSL tells
// it through libmosquitto's log (in the failure's text, whichever call
// of libmosquitto's met it).
std::string certificate_refused(const std::string &why)
{
    return why.find("certificate verify failed") != std::string::npos
               ? "the TLS certificate check failed"
               : "";
}

std::string explain(const std::string &why, const std::string &detail)
{
    if (detail.empty() || why.find(detail) != std::string::npos)
        return why;
    return why + " (" + detail + ")";
}

using Phase = BrokerSession::Phase;

// Every way the phase may change, and what makes it change.
struct Transition {
    Phase from;
    Phase to;
};
constexpr Transition kTransitions[] = {
    {Phase::idle, Phase::resolving},    // start()
    {Phase::waiting, Phase::resolving}, // the back-off has passed
    {Phase::resolving, Phase::tcp},     // the connector handed the client back
    {Phase::tcp, Phase::tls},           // connected, TLS configured
    {Phase::tcp, Phase::connack},       // connected
    {Phase::tls, Phase::connack},       // the handshake is done
    {Phase::connack, Phase::up},        // a CONNACK that accepts us
    // failed(): a refusal, an error, the deadline.
    {Phase::resolving, Phase::waiting},
    {Phase::tcp, Phase::waiting},
    {Phase::tls, Phase::waiting},
    {Phase::connack, Phase::waiting},
    {Phase::up, Phase::waiting},  // lost(): the connection ended, restart()
    {Phase::up, Phase::stopping}, // stop() with a session to end
    {Phase::stopping, Phase::stopped}, // the DISCONNECT is out, or its bound
    // stop() with no session up.
    {Phase::idle, Phase::stopped},
    {Phase::waiting, Phase::stopped},
    {Phase::resolving, Phase::stopped},
    {Phase::tcp, Phase::stopped},
    {Phase::tls, Phase::stopped},
    {Phase::connack, Phase::stopped},
};

constexpr const char *kPhaseNames[] = {"idle", "waiting",  "resolving",
                                       "tcp",  "tls",      "connack",
                                       "up",   "stopping", "stopped"};
static_assert(sizeof kPhaseNames / sizeof kPhaseNames[0] ==
                  static_cast<size_t>(Phase::stopped) + 1,
              "a name for every phase");

} // namespace

bool BrokerSession::allowed(Phase from, Phase to)
{
    for (const Transition &t : kTransitions)
        if (t.from == from && t.to == to)
            return true;
    return false;
}

const char *BrokerSession::name(Phase phase)
{
    auto i = static_cast<size_t>(phase);
    return i < sizeof kPhaseNames / sizeof kPhaseNames[0] ? kPhaseNames[i]
                                                          : "?";
}

bool BrokerSession::enter(Phase next)
{
    Phase from = phase_;
    if (!allowed(from, next)) {
        log(Level::error, "the broker session cannot go from %s to %s",
            name(from), name(next));
        assert(!"a transition the broker session does not have");
        return false;
    }
    phase_ = next;
    switch (next) {
    case Phase::idle:
        break; // never entered
    case Phase::waiting:
        teardown();
        retry_ = loop_.after(retry_in_, [this] {
            retry_ = 0;
            begin_attempt();
        });
        break;
    case Phase::resolving:
        conn_ = std::make_shared<Attempt>();
        conn_->host = entries_[entry_].host;
        conn_->port = entries_[entry_].port;
        conn_->index = address_;
        last_mid_ = 0;
        own_mids_.clear();
        deadline_ = loop_.after(kConnectDeadline, [this] {
            deadline_ = 0;
            on_deadline();
        });
        connector_->submit(conn_);
        break;
    case Phase::tcp:
        set_interest(EPOLLOUT);
        break;
    case Phase::tls:
    case Phase::connack:
        break; // the caller takes the next step at once
    case Phase::up:
        if (deadline_ != 0)
            loop_.cancel(deadline_);
        deadline_ = 0;
        up_since_ = loop_.now();
        quiet_.assign(entries_.size(), false);
        round_tried_ = 0;
        misc_ = loop_.after(kMiscEvery, [this] {
            misc_ = 0;
            on_misc();
        });
        break;
    case Phase::stopping:
        if (misc_ != 0)
            loop_.cancel(misc_);
        misc_ = 0;
        stop_timer_ = loop_.after(kStopBound, [this] {
            stop_timer_ = 0;
            finish_stop();
        });
        break;
    case Phase::stopped:
        if (retry_ != 0)
            loop_.cancel(retry_);
        retry_ = 0;
        teardown();
        break;
    }
    // Last, as its handler may stop the session.
    if (from == Phase::up && announced_) {
        announced_ = false;
        bool hung_up = hung_up_;
        hung_up_ = false;
        events_.session_down(hung_up);
    }
    return true;
}

BrokerSession::BrokerSession(Loop &loop, const Config &config,
                             SessionEvents &events, Stats &stats,
                             Notifier *notifier)
    : loop_(loop), config_(config), events_(events), counts_(stats.broker),
      notifier_(notifier), self_(std::make_shared<BrokerSession *>(this)),
      tls_(!config.cafile.empty() || !config.capath.empty()),
      max_backoff_(
          std::max(milliseconds(config.max_backoff * 1000LL), kMinBackoff)),
      entries_(broker_list(config)), quiet_(entries_.size(), false)
{
}

BrokerSession::~BrokerSession()
{
    *self_ = nullptr;
    for (Loop::TimerId *t : {&deadline_, &retry_, &misc_, &stop_timer_}) {
        if (*t != 0)
            loop_.cancel(*t);
        *t = 0;
    }
    drop_fd();
    conn_.reset();
    connector_.reset();
}

std::string BrokerSession::where() const
{
    return broker_text(entries_[entry_]);
}

std::string BrokerSession::where_connected() const
{
    std::string w = where();
    if (!address_text_.empty() && address_text_ != entries_[entry_].host)
        w += " (" + address_text_ + ")";
    return w;
}

void BrokerSession::tell_status(const std::string &status)
{
    if (notifier_ != nullptr)
        notifier_->status(status);
}

bool BrokerSession::start()
{
    if (phase_ != Phase::idle)
        return false;
    // libmosquitto only says "invalid arguments" about a file it cannot
    // open; name the file.
    for (const std::string *file :
         {&config_.cafile, &config_.certfile, &config_.keyfile}) {
        if (!file->empty() && access(file->c_str(), R_OK) != 0) {
            log(Level::error, "cannot read %s: %s", file->c_str(),
                std::strerror(errno));
            return false;
        }
    }
    if (const char *fault = tls_settings_fault(config_)) {
        log(Level::error, "TLS: %s", fault);
        return false;
    }

    const char *id =
        config_.client_id.empty() ? nullptr : config_.client_id.c_str();
    struct mosquitto *probe = mosquitto_new(id, true, nullptr);
    if (probe == nullptr) {
        // libmosquitto leaves errno alone for an id that is not UTF-8.
        log(Level::error, "cannot create the MQTT client: %s",
            errno == ENOMEM ? std::strerror(errno)
                            : "the client id is not valid");
        return false;
    }
    std::string error;
    int rc = Attempt::configure(probe, config_, &error);
    mosquitto_destroy(probe);
    if (rc != MOSQ_ERR_SUCCESS) {
        log(Level::error, "%s", error.c_str());
        return false;
    }

    if (config_.tls_insecure)
        log(Level::warning,
            "tls-insecure is on: the broker's host name is not checked "
            "against its certificate, so whoever is on the path may pose as "
            "the broker; for labs only");

    connector_ = std::make_unique<Connector>(loop_, config_, tls_, self_);
    begin_attempt();
    return true;
}

bool BrokerSession::up() const
{
    // A connection libmosquitto has closed is not up, even before the
    // session hears of it: a read that ends in a reset closes the socket
    // after recording the acknowledgements read before it, and those are
    // told (deliver) before the session ends. The outbox must not hand
    // over another publication from inside them.
    return phase_ == Phase::up && conn_ != nullptr &&
           conn_->write_error.empty() && mosquitto_socket(conn_->mosq) >= 0;
}

uint16_t BrokerSession::next_mid() const
{
    return last_mid_ == 65535 ? 1 : static_cast<uint16_t>(last_mid_ + 1);
}

// ---------------------------------------------------------------- attempts

void BrokerSession::begin_attempt()
{
    if (address_ == 0)
        log(Level::info, "connecting to the MQTT broker at %s",
            where().c_str());
    else
        log(Level::info, "connecting to the MQTT broker at %s, address %zu",
            where().c_str(), address_ + 1);
    tell_status("connecting to " + where());
    enter(Phase::resolving);
}

void BrokerSession::handed_back(const std::shared_ptr<Attempt> &a)
{
    if (a != conn_ || phase_ != Phase::resolving)
        return; // given up on: the client goes with the task
    if (a->rc != MOSQ_ERR_SUCCESS) {
        failed(explain(a->error, a->detail));
        return;
    }
    int sock = mosquitto_socket(a->mosq);
    fd_ = sock >= 0 ? fcntl(sock, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd_ < 0) {
        failed(std::string("cannot watch the connection: ") +
               std::strerror(errno));
        return;
    }
    enter(Phase::tcp);
}

void BrokerSession::on_io(uint32_t events)
{
    if (fd_ < 0 || conn_ == nullptr)
        return;
    switch (phase_) {
    case Phase::tcp:
        tcp_ready(events);
        break;
    case Phase::tls:
        handshake(events);
        break;
    case Phase::connack:
    case Phase::up:
        drive(events);
        break;
    case Phase::stopping:
        stopping_io(events);
        break;
    default:
        break;
    }
}

void BrokerSession::tcp_ready(uint32_t events)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err == 0) {
        sockaddr_storage peer;
        socklen_t peer_len = sizeof peer;
        if (getpeername(fd_, reinterpret_cast<sockaddr *>(&peer), &peer_len) !=
            0) {
            if ((events & (EPOLLERR | EPOLLHUP)) == 0)
                return; // still connecting
            // The connect failed and its error went to the first write
            // on the socket: with TLS, the handshake's, inside
            // mosquitto_connect_async.
            int hint = conn_->connect_errno;
            err = hint != 0 && hint != EAGAIN && hint != EWOULDBLOCK &&
                          hint != EINPROGRESS
                      ? hint
                      : ENOTCONN;
        }
    }
    if (err != 0) {
        failed(std::strerror(err));
        return;
    }
    if (tls_) {
        enter(Phase::tls);
        handshake(EPOLLOUT);
    } else {
        enter(Phase::connack);
        drive(EPOLLOUT); // the CONNECT, if connect_async could not write it
    }
}

void BrokerSession::handshake(uint32_t events)
{
    std::shared_ptr<Attempt> a = conn_;
    // While the handshake is on, this only takes it a step further.
    errno = 0;
    int rc = mosquitto_loop_read(a->mosq, 1);
    int err = errno;
    if (after_call(a, rc, err))
        return;
    auto *ssl = static_cast<SSL *>(mosquitto_ssl_get(a->mosq));
    if (ssl != nullptr && SSL_is_init_finished(ssl)) {
        enter(Phase::connack);
        drive(EPOLLOUT);
        return;
    }
    // libmosquitto takes SSL_ERROR_SYSCALL (a reset, say) for "still
    // going"; OpenSSL knows better.
    int e = ssl != nullptr ? SSL_get_error(ssl, -1) : SSL_ERROR_SSL;
    bool hung_up = (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
    if (hung_up || (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)) {
        std::string why = "the TLS handshake failed: ";
        why +=
            err != 0 ? std::strerror(err) : "the broker closed the connection";
        failed(explain(why, a->detail));
        return;
    }
    set_interest(EPOLLIN | EPOLLRDHUP |
                 (e == SSL_ERROR_WANT_WRITE ? kOut : 0u));
}

void BrokerSession::drive(uint32_t events)
{
    std::shared_ptr<Attempt> a = conn_;
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        errno = 0;
        int rc = mosquitto_loop_read(a->mosq, 1);
        int err = errno;
        if (after_call(a, rc, err))
            return;
    }
    if ((events & EPOLLOUT) && mosquitto_want_write(a->mosq)) {
        errno = 0;
        int rc = mosquitto_loop_write(a->mosq, 1);
        int err = errno;
        if (after_call(a, rc, err))
            return;
    }
    update_interest();
}

void BrokerSession::on_misc()
{
    if (phase_ != Phase::up)
        return;
    std::shared_ptr<Attempt> a = conn_;
    // Keepalive: a PINGREQ when due, or the end when the last went
    // unanswered.
    errno = 0;
    int rc = mosquitto_loop_misc(a->mosq);
    int err = errno;
    if (after_call(a, rc, err))
        return;
    if (phase_ == Phase::up && misc_ == 0) {
        misc_ = loop_.after(kMiscEvery, [this] {
            misc_ = 0;
            on_misc();
        });
    }
}

void BrokerSession::on_deadline()
{
    std::string limit = seconds_text(kConnectDeadline);
    std::string why;
    switch (phase_) {
    case Phase::resolving:
        // The connector is still inside connect_async: the client is
        // destroyed when it comes back.
        failed("the host name lookup or the TLS setup did not finish "
               "within " +
               limit);
        return;
    case Phase::tcp:
        why = "the TCP connection was not established within " + limit;
        break;
    case Phase::tls:
        why = "the TLS handshake did not finish within " + limit;
        break;
    case Phase::connack:
        why = "the broker accepted the connection but sent no CONNACK "
              "within " +
              limit;
        break;
    default:
        return;
    }
    failed(explain(why, conn_ != nullptr ? conn_->detail : ""));
}

bool BrokerSession::after_call(const std::shared_ptr<Attempt> &a, int rc,
                               int err)
{
    if (conn_ != a)
        return true;
    bool closed = mosquitto_socket(a->mosq) < 0;
    if (closed)
        drop_fd();

    if (a->connack && phase_ == Phase::connack) {
        if (a->connack_rc != 0) {
            const char *text = config_.mqtt5
                                   ? mosquitto_reason_string(a->connack_rc)
                                   : mosquitto_connack_string(a->connack_rc);
            failed("the broker refused the connection: " + trimmed(text),
                   login_refused(config_.mqtt5, a->connack_rc));
            return true;
        }
        became_up(*a);
        if (conn_ != a || phase_ != Phase::up)
            return true;
    }
    deliver();
    if (conn_ != a)
        return true;

    if (!closed && rc != MOSQ_ERR_SUCCESS) {
        // An error libmosquitto did not close the socket for: the end all
        // the same.
        closed = true;
        drop_fd();
    }
    if (!closed) {
        update_interest();
        return false;
    }
    std::string why = a->closed ? a->close_reason
                      : rc != MOSQ_ERR_SUCCESS
                          ? mosq_error(rc, err)
                          : std::string("the connection was closed");
    switch (phase_) {
    case Phase::up:
        lost(why, a->closed ? a->closed_by_broker : true, false,
             a->closed ? a->hung_up : broker_hung_up(rc, err));
        break;
    case Phase::stopping:
        finish_stop();
        break;
    default: {
        // A broker of MQTT 3.1.1 alone may hang up on the CONNECT of 5.
        bool no_connack = phase_ == Phase::connack && config_.mqtt5;
        std::string at = where();
        failed(explain(why, a->detail));
        if (no_connack && !hinted_mqtt5_) {
            hinted_mqtt5_ = true;
            log(Level::warning,
                "hint: the MQTT broker at %s closed the connection after "
                "an MQTT 5 CONNECT without answering it; a broker that "
                "does not speak MQTT 5 does so (mqtt-version=3.1.1 speaks "
                "the older protocol)",
                at.c_str());
        }
        break;
    }
    }
    return true;
}

void BrokerSession::became_up(Attempt &a)
{
    enter(Phase::up);
    address_text_ = a.address;
    counts_.up(std::chrono::system_clock::now(), where_connected());

    SessionLimits limits;
    if (config_.mqtt5) {
        limits.window = a.receive_max_given ? a.receive_max : 65535;
        limits.qos2_window = limits.window;
        limits.max_qos = config_.max_qos;
        if (a.max_qos_given)
            limits.max_qos = std::min<int>(limits.max_qos, a.max_qos);
    } else {
        limits.window = config_.max_inflight;
        limits.qos2_window = config_.max_inflight_qos2;
        limits.max_qos = config_.max_qos;
    }
    limits.window = std::max<size_t>(limits.window, 1);

    // The address, when the entry is a name: which one of its addresses.
    std::string via = address_text_.empty() || address_text_ == a.host
                          ? ""
                          : address_text_ + ", ";
    const char *version = config_.mqtt5 ? "5" : "3.1.1";
    log(Level::notice, "connected to the MQTT broker at %s (%sMQTT %s)",
        where().c_str(), via.c_str(), version);
    tell_status("connected to " + where() + " (" + via + "MQTT " + version +
                ")");
    if (mosquitto_socket(a.mosq) < 0)
        return; // accepted and gone in the same read: the caller ends it
    // What libmosquitto logs explains a failure to connect; once up, it
    // would only format a line for every packet sent and received.
    mosquitto_log_callback_set(a.mosq, nullptr);
    // The state first, ahead of anything the outbox sends in this session
    // (it sends nothing before session_up): it takes the first id.
    if (!config_.state_to.empty())
        publish_own(config_.state_to, config_.state_online,
                    std::min(state_qos(config_.max_qos), limits.max_qos), true);
    update_interest();
    announced_ = true;
    events_.session_up(limits);
}

void BrokerSession::deliver()
{
    if (delivering_)
        return; // a publish from inside session_published: the loop below
                // takes its events in turn
    delivering_ = true;
    while (announced_ && conn_ != nullptr && !conn_->published.empty()) {
        std::pair<uint16_t, int> p = conn_->published.front();
        conn_->published.pop_front();
        auto own = std::find(own_mids_.begin(), own_mids_.end(), p.first);
        if (own != own_mids_.end()) {
            own_mids_.erase(own);
            if (p.second >= 0x80)
                log(Level::warning,
                    "the MQTT broker refused a publication of vantord's own "
                    "(state-topic or stats-topic): reason code 0x%02x",
                    static_cast<unsigned>(p.second));
            continue;
        }
        events_.session_published(p.first, p.second);
    }
    delivering_ = false;
}

// ---------------------------------------------------------------- the socket

void BrokerSession::update_interest()
{
    if (fd_ < 0 || conn_ == nullptr)
        return;
    switch (phase_) {
    case Phase::tcp:
        set_interest(EPOLLOUT);
        break;
    case Phase::connack:
    case Phase::up:
        set_interest(EPOLLIN | (mosquitto_want_write(conn_->mosq) ? kOut : 0u));
        break;
    case Phase::stopping:
        // Errors and hang-ups are reported without asking; the PUBACK of
        // the offline state is read.
        set_interest((farewell_mid_ != 0 ? EPOLLIN : 0u) |
                     (mosquitto_want_write(conn_->mosq) ? kOut : 0u));
        break;
    default:
        break; // tls: handshake() asks OpenSSL
    }
}

void BrokerSession::set_interest(uint32_t events)
{
    if (fd_ < 0 || (watched_ && events == interest_))
        return;
    bool ok = watched_ ? loop_.rewatch(fd_, events, this)
                       : loop_.watch(fd_, events, this);
    if (!ok) {
        log(Level::error, "cannot watch the MQTT connection: %s",
            std::strerror(errno));
        return;
    }
    watched_ = true;
    interest_ = events;
}

void BrokerSession::drop_fd()
{
    // Through the loop: an event of this descriptor still in the turn's
    // batch is not handed to the session, which may watch a new one by
    // then.
    loop_.close(fd_, this);
    fd_ = -1;
    watched_ = false;
    interest_ = 0;
}

void BrokerSession::teardown()
{
    for (Loop::TimerId *t : {&deadline_, &misc_, &stop_timer_}) {
        if (*t != 0)
            loop_.cancel(*t);
        *t = 0;
    }
    drop_fd();
    farewell_mid_ = 0;
    // With the connector, the client stays its own until it comes back.
    // Otherwise it goes now, or when the call on the stack returns.
    conn_.reset();
}

// ---------------------------------------------------------------- endings

milliseconds BrokerSession::plan_next(bool session_ended, bool grow,
                                      std::string *next)
{
    size_t n = entries_.size();
    if (!session_ended) {
        // The next address of the name, then the next entry: at once.
        size_t addresses = conn_ != nullptr ? conn_->addresses : 1;
        if (address_ + 1 < addresses) {
            address_++;
            *next = "its next address";
            return milliseconds(0);
        }
        address_ = 0;
        if (++round_tried_ < n) {
            entry_ = (entry_ + 1) % n;
            *next = "the MQTT broker at " + where() + " next";
            return milliseconds(0);
        }
    }
    // A new round after the back-off: from the first entry (failover) or
    // from the next one (round-robin).
    round_tried_ = 0;
    address_ = 0;
    entry_ = config_.round_robin ? (entry_ + 1) % n : 0;
    milliseconds delay = backoff_;
    if (grow)
        backoff_ = std::min(backoff_ * 2, max_backoff_);
    return delay;
}

void BrokerSession::failed(const std::string &why, const std::string &login)
{
    // Every failure is the latest one; only the first of each entry is
    // logged.
    std::string at = where();
    if (conn_ != nullptr && !conn_->address.empty() &&
        conn_->address != conn_->host)
        at += " (" + conn_->address + ")";
    std::string what =
        "cannot connect to the MQTT broker at " + at + ": " + why;
    size_t entry = entry_;
    std::string next;
    retry_in_ = plan_next(false, true, &next);
    enter(Phase::waiting);
    counts_.failed(std::chrono::system_clock::now(), what,
                   login.empty() ? certificate_refused(why) : login);
    tell_status("disconnected: cannot connect to " + at + ": " + why +
                (next.empty() ? "; retrying in " + seconds_text(retry_in_)
                              : "; trying " + next));
    if (!quiet_[entry]) {
        quiet_[entry] = true;
        if (next.empty())
            log(Level::warning, "%s; retrying with a back-off of up to %lld s",
                what.c_str(),
                static_cast<long long>(max_backoff_.count() / 1000));
        else
            log(Level::warning, "%s; trying %s", what.c_str(), next.c_str());
    }
}

void BrokerSession::lost(const std::string &why, bool by_broker,
                         bool restarting, bool hung_up)
{
    std::chrono::duration<double> uptime = loop_.now() - up_since_;
    bool stable = uptime >= kStableAfter;
    if (stable)
        backoff_ = kMinBackoff;
    // A broker that hangs up soon after accepting us, again and again, is
    // likely refusing something we send: name the first suspect while the
    // outbox still knows it.
    std::string topic;
    if (!stable && by_broker && !restarting && announced_)
        topic = events_.oldest_unconfirmed_topic();

    // libmosquitto ends the session with a protocol error when a qos 2
    // publication is answered with PUBACK.
    bool qos2_broken = conn_ != nullptr && conn_->closed &&
                       conn_->close_rc == MOSQ_ERR_PROTOCOL && conn_->sent_qos2;
    std::string what;
    if (restarting) {
        what = "restarting the connection to the MQTT broker at " + where() +
               ": " + why;
    } else if (!topic.empty()) {
        char after[32];
        std::snprintf(after, sizeof after, "%.1f", uptime.count());
        what = "the MQTT broker at " + where() + " closed the connection " +
               after + " s after accepting it (" + why +
               "), while a publication to '" + topic +
               "' was unconfirmed: it may refuse that publication (a topic "
               "it does not allow, or a packet over its size limit)";
    } else {
        what =
            "lost the connection to the MQTT broker at " + where() + ": " + why;
    }
    counts_.down(std::chrono::system_clock::now(), what);

    std::string at = where();
    // A hang-up put down to one publication is that publication's doing,
    // not the broker's: the back-off stays as it is.
    std::string unused;
    retry_in_ = plan_next(true, topic.empty(), &unused);
    std::string delay = seconds_text(retry_in_);
    hung_up_ = hung_up && !restarting;
    enter(Phase::waiting);
    if (phase_ != Phase::waiting)
        return; // stopped from inside session_down
    tell_status("disconnected: " + why + "; reconnecting in " + delay);
    log(Level::warning, "%s; reconnecting in %s", what.c_str(), delay.c_str());
    if (qos2_broken && !hinted_qos2_) {
        hinted_qos2_ = true;
        log(Level::warning,
            "hint: the MQTT broker at %s broke the protocol while a qos 2 "
            "publication was unconfirmed; a broker that answers qos 2 with "
            "a PUBACK (as RabbitMQ 3.10 does) ends every session so, and "
            "max-qos=1 sends every publication at qos 1 at most",
            at.c_str());
    }
}

void BrokerSession::restart(const std::string &why)
{
    if (phase_ == Phase::up)
        lost(why, false, true);
}

// ---------------------------------------------------------------- publishing

int BrokerSession::publish(const char *topic, const void *payload, size_t len,
                           int qos, bool retain, uint32_t expiry_s,
                           const std::string &props, int *mid)
{
    if (mid != nullptr)
        *mid = 0;
    if (!up())
        return MOSQ_ERR_NO_CONN;
    if (len > static_cast<size_t>(INT_MAX))
        return MOSQ_ERR_PAYLOAD_SIZE;
    std::shared_ptr<Attempt> a = conn_;
    // libmosquitto sets the id as soon as it has taken one (its checks of
    // topic, qos and size come first and take none).
    int m = 0;
    errno = 0;
    int rc;
    if ((expiry_s != 0 || !props.empty()) && config_.mqtt5) {
        mosquitto_property *list = nullptr;
        rc = props_to_list(props, expiry_s, &list);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_publish_v5(a->mosq, &m, topic, static_cast<int>(len),
                                      payload, qos, retain, list);
        mosquitto_property_free_all(&list);
    } else {
        rc = mosquitto_publish(a->mosq, &m, topic, static_cast<int>(len),
                               payload, qos, retain);
    }
    int err = errno;
    if (m != 0)
        last_mid_ = static_cast<uint16_t>(m);
    if (m != 0 && qos == 2)
        a->sent_qos2 = true;
    if (mid != nullptr)
        *mid = m;
    // The session never ends inside this call: the outbox is in the
    // middle of filing the publication, and session_down would answer and
    // free it under the outbox's feet. A failed write, or a socket that
    // libmosquitto closed during the call, ends it once the caller is done
    // with this turn; up() is false until then.
    bool closed = mosquitto_socket(a->mosq) < 0;
    if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST || closed) {
        // The publication, if libmosquitto took it, is in the session like
        // any other unconfirmed one.
        if (a->write_error.empty()) {
            a->write_error = rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST
                                 ? mosq_error(rc, err)
                                 : std::string("the connection was closed");
            a->write_hung_up = broker_hung_up(rc, err);
            std::weak_ptr<Attempt> w = a;
            loop_.at_turn_end([self = self_, w] {
                std::shared_ptr<Attempt> gone = w.lock();
                BrokerSession *s = *self;
                if (s != nullptr && gone != nullptr && gone == s->conn_ &&
                    s->phase_ == Phase::up)
                    s->lost(gone->write_error, true, false,
                            gone->closed ? gone->hung_up : gone->write_hung_up);
            });
        }
        if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST)
            rc = MOSQ_ERR_SUCCESS;
    }
    // Tells a qos 0 publication written here, and watches for the rest
    // of one that was not. With the socket open after_call ends nothing.
    if (!closed)
        after_call(a, MOSQ_ERR_SUCCESS, 0);
    return rc;
}

int BrokerSession::publish_own(const std::string &topic,
                               const std::string &payload, int qos, bool retain)
{
    // Filed first: a qos 0 one is reported from inside the call.
    uint16_t mid = next_mid();
    own_mids_.push_back(mid);
    int rc;
    if (phase_ == Phase::up) {
        static const std::string no_props;
        rc = publish(topic.c_str(), payload.data(), payload.size(), qos, retain,
                     0, no_props, nullptr);
    } else if (phase_ == Phase::stopping && conn_ != nullptr &&
               mosquitto_socket(conn_->mosq) >= 0) {
        int m = 0;
        rc = mosquitto_publish(conn_->mosq, &m, topic.c_str(),
                               static_cast<int>(payload.size()), payload.data(),
                               qos, retain);
        if (m != 0)
            last_mid_ = static_cast<uint16_t>(m);
    } else {
        rc = MOSQ_ERR_NO_CONN;
    }
    if (rc != MOSQ_ERR_SUCCESS || last_mid_ != mid) {
        own_mids_.erase(std::find(own_mids_.begin(), own_mids_.end(), mid));
        if (rc == MOSQ_ERR_SUCCESS) {
            // Unlike publish(), this never reaches the outbox, whose
            // prediction of the ids keeps the session right.
            own_mids_.push_back(last_mid_);
        }
    }
    return rc;
}

// ---------------------------------------------------------------- stopping

void BrokerSession::stop(std::function<void()> done)
{
    if (done)
        done_.push_back(std::move(done));
    switch (phase_) {
    case Phase::stopping:
        return;
    case Phase::up:
        counts_.down(std::chrono::system_clock::now(), "");
        enter(Phase::stopping);
        if (phase_ != Phase::stopping)
            return;
        if (!farewell())
            disconnect();
        return;
    default:
        finish_stop();
        return;
    }
}

// The offline state before the DISCONNECT (after which the broker sends
// no will): true when its PUBACK is awaited, within kStopBound. Should
// that pass first, the connection ends without a DISCONNECT, and the will
// says the same.
bool BrokerSession::farewell()
{
    if (config_.state_to.empty())
        return false;
    int qos = state_qos(config_.max_qos);
    if (publish_own(config_.state_to, config_.state_offline, qos, true) !=
            MOSQ_ERR_SUCCESS ||
        qos == 0)
        return false;
    farewell_mid_ = last_mid_;
    update_interest();
    return true;
}

void BrokerSession::disconnect()
{
    farewell_mid_ = 0;
    std::shared_ptr<Attempt> a = conn_;
    // Written at once when the socket takes it; libmosquitto then closes
    // the socket itself.
    errno = 0;
    int rc = mosquitto_disconnect(a->mosq);
    int err = errno;
    if (after_call(a, rc, err))
        return;
    if (!mosquitto_want_write(a->mosq))
        finish_stop();
    else
        update_interest();
}

void BrokerSession::stopping_io(uint32_t events)
{
    std::shared_ptr<Attempt> a = conn_;
    if (farewell_mid_ != 0 && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
        errno = 0;
        int rc = mosquitto_loop_read(a->mosq, 1);
        int err = errno;
        if (after_call(a, rc, err))
            return;
    }
    // Any event but a read for the PUBACK: the write goes on, or meets the
    // error or the hang-up, which ends it.
    if (farewell_mid_ == 0 || mosquitto_want_write(a->mosq)) {
        errno = 0;
        int rc = mosquitto_loop_write(a->mosq, 1);
        int err = errno;
        if (after_call(a, rc, err))
            return;
    }
    if (farewell_mid_ != 0) {
        for (const std::pair<uint16_t, int> &p : a->published) {
            if (p.first == farewell_mid_)
                farewell_mid_ = 0;
        }
        if (farewell_mid_ != 0) {
            update_interest();
            return;
        }
        disconnect();
        return;
    }
    if (!mosquitto_want_write(a->mosq))
        finish_stop();
}

void BrokerSession::finish_stop()
{
    if (phase_ != Phase::stopped)
        enter(Phase::stopped);
    for (std::function<void()> &d : done_)
        loop_.at_turn_end(std::move(d));
    done_.clear();
}

} // namespace vantord
