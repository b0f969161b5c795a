// What the vantord tests run against: a mosquitto broker and vantord as
// child processes, a raw nng client speaking the request envelope, and an
// MQTT subscriber that records what the broker delivers.
#ifndef VANTORD_TESTS_HARNESS_H
#define VANTORD_TESTS_HARNESS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nng/nng.h>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace vt
{

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Written out rather than taken from src/common/wire.h, so that vantord's
// endpoint is checked against an independent copy.
constexpr const char *kServiceUrl = "ipc:///run/vantord/.reqsock";
constexpr const char *kSocketPath = "/run/vantord/.reqsock";
constexpr milliseconds kLongWait{30000}; // bound for things that must happen

enum : uint16_t {
    kError = 0,
    kPublish = 1,
    kPuback = 2,
    kStatus = 3,
    kStats = 4,
    kDeadLetters = 5,
};

// Polls cond every few milliseconds until it holds or the bound passes.
bool eventually(const std::function<bool()> &cond,
                milliseconds bound = kLongWait);

// A directory that is removed with everything in it.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    const std::string &path() const
    {
        return path_;
    }
    std::string file(const std::string &name) const;
    std::string write(const std::string &name, const std::string &text) const;
    // The same, then given mode (a password file, say).
    std::string write(const std::string &name, const std::string &text,
                      mode_t mode) const;

  private:
    std::string path_;
};

// A child process with stdout and stderr in a file, in a process group
// of its own; killed if the test process dies first.
class Child
{
  public:
    Child() = default;
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // env: NAME=VALUE to set in the child's environment, NAME alone to
    // take out of it; the rest is the test's own.
    void start(const std::vector<std::string> &argv, const std::string &log,
               const std::vector<std::string> &env = {});
    bool running();
    // Waits for the exit and returns the wait status, or -1 at the bound.
    int wait(milliseconds bound = kLongWait);
    void signal(int sig);
    pid_t pid() const
    {
        return pid_;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on now, and whether
// something accepts connections on one.
int free_port();
bool accepts(int port);

// Exit code of a wait status, or -1 for a process that did not exit
// normally (killed by a signal, or still running).
int exit_code(int status);

std::string read_file(const std::string &path);

// A "Vm...:" figure of /proc/PID/status ("VmRSS:", "VmHWM:", "VmData:"),
// in KiB; -1 when there is none.
long status_kb(pid_t pid, const char *key);

// Under a sanitizer most of vantord's memory is the sanitizer's (shadow
// memory, AddressSanitizer's quarantine of freed blocks): bounds on memory
// are checked in the plain build and only reported under one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsOurs = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryIsOurs = false;
#else
constexpr bool kMemoryIsOurs = true;
#endif
#else
constexpr bool kMemoryIsOurs = true;
#endif

// Certificates for the TLS tests, made with openssl in a directory of
// their own: CAs, and certificates for 127.0.0.1 (what vantord dials)
// signed by one of them. Throws std::runtime_error with openssl's output
// when it fails.
class TestCerts
{
  public:
    // The PEM file of a new CA: NAME.pem, its key NAME.key.
    std::string make_ca(const std::string &name);
    // NAME.pem and NAME.key, signed by the CA made as ca_name, for the
    // common name cn and the subject's other names san.
    void sign(const std::string &name, const std::string &ca_name,
              const std::string &cn = "127.0.0.1",
              const std::string &san = "IP:127.0.0.1");
    std::string file(const std::string &name) const
    {
        return dir_.file(name);
    }
    const TempDir &dir() const
    {
        return dir_;
    }

  private:
    void openssl(const std::vector<std::string> &args);
    TempDir dir_;
};

class Mosquitto
{
  public:
    // extra is appended to the broker's configuration file; dir holds any
    // files it refers to.
    explicit Mosquitto(const std::string &extra = "");
    ~Mosquitto();

    int port() const
    {
        return port_;
    }
    void start(); // on the same port as before
    void stop();
    void pause();
    void resume();

  private:
    bool try_start();

    TempDir dir_;
    std::string extra_;
    int port_ = 0;
    Child child_;
    bool paused_ = false;
};

// vantord's command line for args: with an empty key file unless args
// name one, so that a machine's /etc/vantord.conf stays out of the tests.
std::vector<std::string> vantord_argv(const std::vector<std::string> &args,
                                      const TempDir &dir);

class Vantord
{
  public:
    // Starts vantord with args (and env, as Child::start takes it) and
    // waits until it accepts connections on url.
    explicit Vantord(const std::vector<std::string> &args,
                     const std::string &url = kServiceUrl,
                     const std::vector<std::string> &env = {});
    ~Vantord();

    // Sends SIGTERM and returns the exit code (-1 when not a clean exit).
    int stop();
    std::string log() const
    {
        return read_file(log_);
    }
    Child &child()
    {
        return child_;
    }

  private:
    TempDir dir_;
    std::string log_;
    Child child_;
    bool stopped_ = false;
};

// A reply taken apart; type is -1 when none came (error holds nng's code).
struct Reply {
    int type = -1;
    int error = 0;
    bool ack = false;
    bool stored = false;        // acknowledged as kept in vantord's store
    bool props_dropped = false; // acknowledged, the properties not sent
    int code = -1;
    bool not_published = false; // an error that says nothing was published
    std::string text;           // an error's text, or the stats' JSON
    bool flag1 = false;
    bool flag2 = false;
};

// Decodes a reply's body by its type, after the same checks a careful
// client makes; a body that fails them leaves type 0 with code -1.
Reply decode(int type, const Bytes &body);
// The same for a received reply, which it frees; one too short for the
// type trailer gives type -2.
Reply decode_msg(nng_msg *msg);

Bytes pubmsg(const std::string &topic, const Bytes &payload, int qos,
             bool retain);

// The MQTT 5 properties of a publication, as a PubMsg carries them and an
// MQTT 5 subscriber receives them.
struct Props {
    uint32_t expiry_s = 0;
    bool payload_utf8 = false;
    std::string content_type;
    std::string response_topic;
    Bytes correlation_data;
    std::vector<std::pair<std::string, std::string>> user; // in order
    bool operator==(const Props &o) const
    {
        return expiry_s == o.expiry_s && payload_utf8 == o.payload_utf8 &&
               content_type == o.content_type &&
               response_topic == o.response_topic &&
               correlation_data == o.correlation_data && user == o.user;
    }
};
// A PubMsg with the properties that are set in props (empty strings and
// data left out), built with the schema's own builder.
Bytes pubmsg(const std::string &topic, const Bytes &payload, int qos,
             const Props &props);
Bytes frame(const Bytes &body, uint16_t type); // body then the type trailer

// A REQ socket as the client library would use it: 1000 ms resends.
class Client
{
  public:
    explicit Client(const std::string &url = kServiceUrl,
                    milliseconds recv_timeout = milliseconds(10000));
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    nng_socket socket() const
    {
        return sock_;
    }

    Reply request(const Bytes &message); // a framed message
    Reply publish(const std::string &topic, const Bytes &payload, int qos,
                  bool retain = false);
    Reply publish(const std::string &topic, const Bytes &payload, int qos,
                  const Props &props);
    Reply status();
    Reply stats();
    Reply dead_letters(const std::string &command);

  private:
    nng_socket sock_ = NNG_SOCKET_INITIALIZER;
};

// Polls the status until flag1 (connected to the broker) is as wanted.
bool wait_connected(bool connected, milliseconds bound = kLongWait);

// The properties in a libmosquitto property list, as Props.
Props props_of(const ::mqtt5__property *props);

struct Message {
    std::string topic;
    Bytes payload;
    int qos;
    bool retain;
    uint32_t expiry_s = 0; // MQTT 5 message expiry interval; 0: none
    Props props;           // all of its MQTT 5 properties, expiry_s too
};

class Subscriber
{
  public:
    // Connects, subscribes at qos 2 and returns once the broker confirmed.
    Subscriber(int port, const std::string &topic = "#",
               const std::string &user = "", const std::string &pw = "",
               bool mqtt5 = false);
    ~Subscriber();

    // Waits until n messages have arrived (or the bound) and returns all.
    std::vector<Message> wait_for(size_t n, milliseconds bound = kLongWait);
    // Waits for a message on topic and returns everything that came
    // before it and itself. Sent last and at qos 2 (whose delivery waits
    // for the end of its handshake), over the one connection vantord
    // publishes on, it marks that nothing else is still on its way, as
    // long as fewer messages than the broker's window to the subscriber
    // (20) are on their way at once.
    std::vector<Message> until(const std::string &topic,
                               milliseconds bound = kLongWait);

  private:
    static void on_message(struct mosquitto *, void *,
                           const struct mosquitto_message *);
    static void on_message_v5(struct mosquitto *, void *,
                              const struct mosquitto_message *,
                              const ::mqtt5__property *);
    void keep(const struct mosquitto_message *m, const Props &props);
    static void on_subscribe(struct mosquitto *, void *, int, int, const int *);

    struct mosquitto *mosq_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Message> got_;
    bool subscribed_ = false;
};

// A connection to the service socket that speaks nng's IPC framing by
// hand, to send what no nng socket would.
class RawIpc
{
  public:
    explicit RawIpc(const char *path = kSocketPath);
    ~RawIpc();
    bool connected() const
    {
        return fd_ >= 0;
    }
    bool send(const void *data, size_t len);
    bool send_handshake(); // as a REQ socket
    bool send_frame_header(uint64_t len);
    // Reads until the peer closes the connection; false at the bound.
    bool wait_closed(milliseconds bound = kLongWait);

  private:
    int fd_ = -1;
};

} // namespace vt

#endif
