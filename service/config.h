// vantord's settings: built-in defaults, then a key file, then the command
// line, each later source winning over the earlier ones.
#ifndef VANTORD_CONFIG_H
#define VANTORD_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "acl.h"
#include "log.h"
#include "wire.h"

namespace vantord
{

constexpr const char *kDefaultListen = vantor::wire::kServiceUrl;
constexpr const char *kDefaultConfigFile = "/etc/vantord.conf";
constexpr size_t kDefaultMaxPayload = 1024 * 1024;
// The largest payload an MQTT PUBLISH can carry next to a topic of the
// longest allowed length, its packet id and some properties.
constexpr size_t kLimitMaxPayload = 268435455 - 65535 - 2 - 2 - 64;

// One entry of the broker list: a host name or address (an IPv6 address
// without its brackets) and a port.
struct BrokerEntry {
    std::string host;
    int port = 0;
    bool operator==(const BrokerEntry &o) const
    {
        return host == o.host && port == o.port;
    }
};

// An entry as it is written: HOST:PORT, [V6]:PORT.
std::string broker_text(const BrokerEntry &entry);

struct Config {
    std::string listen = kDefaultListen;
    std::string broker_host = "127.0.0.1";
    int broker_port = 1883;
    // Whether broker-host or broker-port was given: the one-entry form of
    // the list, which cannot go with it.
    bool broker_host_given = false;
    // The broker list as given (empty: broker-host and broker-port make
    // the one entry; broker_list() says which entries are in use).
    std::vector<BrokerEntry> brokers;
    // After losing a session: false (failover) walks the list from its
    // first entry again; true (round-robin) goes on with the next entry.
    bool round_robin = false;
    // The longest wait between two rounds of the list, in seconds.
    int max_backoff = 30;
    std::string client_id; // empty: libmosquitto makes one up
    int keepalive = 60;
    bool mqtt5 = false; // MQTT 3.1.1 unless 5 is asked for
    std::string cafile;
    std::string capath;
    std::string certfile;
    std::string keyfile;
    // What TLS accepts beyond the files: the lowest version (tlsv1.2 or
    // tlsv1.3; empty: libmosquitto's default, 1.2), the TLS 1.2 cipher
    // list (OpenSSL's syntax; empty: OpenSSL's default), the ALPN protocol
    // to offer (empty: none), and tls_insecure: no check of the broker's
    // host name against its certificate (for labs only).
    std::string tls_version;
    std::string ciphers;
    std::string alpn;
    bool tls_insecure = false;
    // SHA-256 of the TLS files' contents (cafile, the certificates under
    // capath, certfile, keyfile), taken at load: a reload that finds it
    // changed renews the session. Empty without TLS.
    std::string tls_digest;
    std::string username;
    // The file --password-file names, read once every setting is in.
    std::string password_file;
    // Read from it; never printed, wiped by the destructor. While it is
    // held the process is not dumpable (see read_password in config.cpp).
    std::string password;
    bool has_password = false;
    mode_t socket_mode = 0660;
    bool has_socket_group = false;
    gid_t socket_group = 0;
    std::vector<uid_t> allow_uids;
    std::vector<gid_t> allow_gids;
    size_t max_payload = kDefaultMaxPayload;
    // The highest qos sent to the broker; publications above it are sent
    // at it (for MQTT 3.1.1 brokers that downgrade silently).
    int max_qos = 2;
    // qos 1 and 2 publications on the wire at once over MQTT 3.1.1, which
    // has no way for the broker to say; MQTT 5 brokers announce it. Of
    // those, qos 2 at most max_inflight_qos2. mosquitto counts a qos 2
    // message against its max_inflight_messages (20 by default) until its
    // exchange ends, and acknowledges and drops any qos 1 or 2 message
    // that arrives while the limit is reached; qos 1 alone never reaches
    // it. One place is left for qos 1: 19.
    size_t max_inflight = 1024;
    size_t max_inflight_qos2 = 19;
    // Publications accepted but not yet done with (queued, or with the
    // broker unconfirmed, qos 0 until written), by count and by bytes of
    // topic, payload and MQTT 5 properties.
    size_t outbox_max_messages = 16384;
    size_t outbox_max_bytes = 16 * 1024 * 1024;
    // Client connections at once, and of those at most this many for one
    // user: one hoarding user leaves room for the others.
    size_t max_connections = 1000;
    size_t max_connections_per_uid = 256;
    // A user the allow lists leave out gets this many: enough to be told
    // so, too few to hold much with answers it never reads.
    size_t max_connections_refused_per_uid = 4;
    // Bytes of messages that have begun to arrive and not ended, held for
    // one user's connections and for all of them: past either, the
    // connection whose message has waited longest is closed.
    size_t max_partial_bytes_per_uid = 16 * 1024 * 1024;
    size_t max_partial_bytes = 64 * 1024 * 1024;
    // Which local user may publish to which topics: the file's name
    // (empty: anyone admitted may publish anything) and its rules, read
    // with the other settings.
    std::string acl_file;
    std::shared_ptr<const AclRules> acl;
    // One user's share of the outbox's bytes and of the store's, 0: no
    // limit but the whole's.
    size_t outbox_max_bytes_per_uid = 0;
    uint64_t store_max_bytes_per_uid = 0;
    // Whether allow-uid or allow-gid was given at all (an empty list that
    // was given is refused at start).
    bool has_allow_list = false;
    // The durable store: empty, none (what cannot be confirmed at once is
    // refused or waits in memory). Its bound in bytes of topics and
    // payloads, the age after which a stored publication is dropped
    // unsent (0: none), the stored publications sent per second at most
    // (0: no limit), whether qos 0 is stored too, and what a full store
    // does: refuse new publications, or drop the oldest.
    std::string store_file;
    uint64_t store_max_bytes = 64 * 1024 * 1024;
    size_t store_max_age = 0;
    size_t store_drain_rate = 0;
    // Broker hang-ups with a stored publication the oldest unconfirmed
    // before it is set aside as a dead letter (0: never).
    size_t store_max_attempts = 3;
    bool store_qos0 = false;
    bool store_drop_oldest = false;
    // One configuration for a fleet. topic_prefix goes in front of every
    // topic vantord publishes to; state_topic (empty: none) carries
    // state_online, retained, after every CONNACK, and state_offline as
    // the will and before a clean disconnect; stats_topic (empty: none)
    // the stats every stats_interval seconds. The placeholders (%h %m %c
    // %%) in these and in client_id are replaced at load; state_to and
    // stats_to are then the full topics, the prefix in front.
    std::string topic_prefix;
    std::string state_topic;
    std::string state_online = "online";
    std::string state_offline = "offline";
    std::string stats_topic;
    int stats_interval = 60;
    std::string state_to;
    std::string stats_to;
    Level log_level = Level::notice;
    std::string config_file; // the key file that was read, if any
    // The command line after the program name, read again on a reload.
    std::vector<std::string> args;

    Config() = default;
    Config(const Config &) = delete;
    Config &operator=(const Config &) = delete;
    ~Config();
};

// The brokers to connect to, in order: the list, or the one entry of
// broker-host and broker-port.
std::vector<BrokerEntry> broker_list(const Config &config);

// The socket file's path of an ipc:// (or unix://) URL, else empty.
std::string ipc_url_path(const std::string &url);

// What is wrong with the TLS settings taken together (a CA is needed for
// any of them; a certificate and its key go together), or nullptr. The
// settings' check and the broker session's start both ask this.
const char *tls_settings_fault(const Config &config);

// The digest Config::tls_digest holds, of the files config names as they
// are now: a reload compares it with the one the session runs with.
std::string tls_files_digest(const Config &config);

// Fills *config from argv and the key file. Returns -1 when vantord should
// go on, or the exit status to leave with: 0 after --help or --version, 2
// after a setting that cannot be used (already reported on stderr).
int config_load(int argc, char **argv, Config *config);

// For SIGHUP: reads the settings again into *fresh, from the sources
// running was made from: the key file it read (which must still be there
// and parse), or /etc/vantord.conf if it has appeared since, and then the
// same command line, which still wins. Returns false with what is wrong
// in *why; warnings about usable settings are added to *warnings.
bool config_reload(const Config &running, Config *fresh, std::string *why,
                   std::vector<std::string> *warnings);

// A setting whose value differs between two sets of settings.
struct SettingChange {
    std::string name;   // the key, "allow-uid"
    std::string before; // the values as text; both empty for the password,
    std::string after;  // which is never shown
    // Whether it can take effect while vantord runs (the allow lists and
    // the log level); any other needs a restart.
    bool in_place = false;
};
std::vector<SettingChange> config_changes(const Config &before,
                                          const Config &after);

} // namespace vantord

#endif
