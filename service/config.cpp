// Design notes
//
// Every setting is one row of kSettings: its name (the long option and
// the key-file key), the syntax of its value, when a change of it takes
// effect, and its placeholder and line in --help. --help, the command
// line, the key file and the list of changes a reload logs are all made
// from that table, so a setting cannot be in one and missing in another.
//
// A ValueSyntax is one kind of value, written once for every setting of
// that kind: how its text is read into its member of Config, how a value
// is shown in the log of a reload, and how a default is shown in --help.
// The member, and a range or a pair of words where the kind has them, are
// template arguments: a syntax that does not fit its member's type does
// not compile.
//
// The defaults are Config's member initialisers and nowhere else: a row
// whose help line says "{}" shows there the value a fresh Config holds.
//
// A load goes through these steps, and stops at the first fault:
//   1. the command line, taken as texts (GOption), so that "not given" can
//      be told from a default;
//   2. the key file: --config's, else on a reload the one read at start,
//      else /etc/vantord.conf when it exists;
//   3. the options given, each over the file's value of the same setting;
//   4. the rules between settings (check_together), in that one place,
//      where the placeholders (%h %m %c %%) are replaced, once: what
//      Config holds, and a reload compares, is always the result;
//   5. the password, last: it is in memory only once all else is fine.
//
// Invariants:
// - Where a load's messages go is its Reading, handed down to every
//   parser and check: standard error at start, the caller's string on a
//   reload (the first fault only). Nothing here outlives a load.
// - The password is never printed, nor its length; it is compared only to
//   tell that it changed. vantord's copies are wiped: the buffer it is
//   read into at once, Config's by its destructor. From the moment a
//   secret is first read the process is not dumpable (hold_secrets).
#include "config.h"
#include "publication.h"
#include "vantord_version.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <mosquitto.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vantord
{

namespace
{

constexpr const char *kGroup = "vantord";

// MQTT's strings and binary data carry a 16-bit length.
constexpr size_t kMqttMaxLength = 65535;

// The largest store: 1 TiB.
constexpr unsigned long long kStoreMaxBytes = 1ull << 40;

// One reading of the settings: where its messages go and, on a reload,
// which key file is read again.
class Reading
{
  public:
    // At start: messages go to standard error.
    Reading() = default;
    // On a reload: the first message goes to *why; reread is the key file
    // read at start (null when none was).
    Reading(const char *reread, std::string *why) : reread_(reread), why_(why)
    {
    }

    const char *reread() const
    {
        return reread_;
    }

    void report(const std::string &text)
    {
        if (why_ == nullptr)
            std::fprintf(stderr, "vantord: %s\n", text.c_str());
        else if (why_->empty())
            *why_ = text;
    }

    // Reports "where: why"; false, for returning at once.
    bool fail(const std::string &where, const std::string &why)
    {
        report(where + ": " + why);
        return false;
    }

  private:
    const char *reread_ = nullptr;
    std::string *why_ = nullptr;
};

// One kind of value.
struct ValueSyntax {
    // Reads the texts given at where (one, or one per option given for a
    // list, each possibly of several items) into *cfg.
    bool (*read)(const std::string &where, char **texts, Config *cfg,
                 Reading &r);
    // The value in cfg as the log of a reload shows it.
    std::string (*show)(const Config &cfg);
    // A default as --help shows it.
    std::string (*show_default)(const Config &cfg);
    // Whether two values differ.
    bool (*differs)(const Config &a, const Config &b);
    // Whether it may be given more than once, adding to a list.
    bool list;
};

// When a changed value takes effect: at the reload, or at the next start.
enum class Effect { at_reload, at_restart };

struct Setting {
    const char *name; // the long option and the key-file key
    ValueSyntax syntax;
    Effect effect;
    const char *arg;  // placeholder shown by --help
    const char *help; // one line of --help; "{}" stands for the default
};

// What the syntaxes share.

bool parse_long(const char *s, long min, long max, long *out)
{
    if (*s == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

bool parse_uid(const char *s, uid_t *out)
{
    long v = 0;
    if (parse_long(s, 0, UINT_MAX - 1, &v)) {
        *out = static_cast<uid_t>(v);
        return true;
    }
    struct passwd *pw = getpwnam(s);
    if (pw == nullptr)
        return false;
    *out = pw->pw_uid;
    return true;
}

bool parse_gid(const char *s, gid_t *out)
{
    long v = 0;
    if (parse_long(s, 0, UINT_MAX - 1, &v)) {
        *out = static_cast<gid_t>(v);
        return true;
    }
    struct group *gr = getgrnam(s);
    if (gr == nullptr)
        return false;
    *out = gr->gr_gid;
    return true;
}

// A count of bytes with an optional K or M suffix (and G when giga), from
// min to max bytes.
bool parse_bytes(const char *s, bool giga, unsigned long long min,
                 unsigned long long max, unsigned long long *out)
{
    char *end = nullptr;
    errno = 0;
    if (*s < '0' || *s > '9')
        return false;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0)
        return false;
    unsigned long long scale = 1;
    if (*end == 'K' || *end == 'k')
        scale = 1ull << 10;
    else if (*end == 'M' || *end == 'm')
        scale = 1ull << 20;
    else if (giga && (*end == 'G' || *end == 'g'))
        scale = 1ull << 30;
    if (scale != 1)
        end++;
    if (*end != '\0' || v > max / scale || v * scale < min)
        return false;
    *out = v * scale;
    return true;
}

// A count of bytes as it would be written: with the largest suffix that
// leaves no remainder.
std::string bytes_text(unsigned long long v, bool giga)
{
    const struct {
        unsigned long long scale;
        const char *suffix;
    } units[] = {{1ull << 30, "G"}, {1ull << 20, "M"}, {1ull << 10, "K"}};
    for (const auto &u : units) {
        if ((giga || u.scale < (1ull << 30)) && v != 0 && v % u.scale == 0)
            return std::to_string(v / u.scale) + u.suffix;
    }
    return std::to_string(v);
}

std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o",
                  static_cast<unsigned>(mode & 07777));
    return text;
}

template <typename Id> std::string ids_text(const std::vector<Id> &ids)
{
    if (ids.empty())
        return "(none)";
    std::string s;
    for (Id id : ids)
        s += (s.empty() ? "" : ",") + std::to_string(id);
    return s;
}

struct GCharDeleter {
    void operator()(char *p) const
    {
        g_free(p);
    }
};
struct GStrvDeleter {
    void operator()(char **p) const
    {
        g_strfreev(p);
    }
};
using GStr = std::unique_ptr<char, GCharDeleter>;
using GStrv = std::unique_ptr<char *, GStrvDeleter>;

// Splits "a;b,c" and repeated options into single items.
std::vector<std::string> split_items(char **texts)
{
    std::vector<std::string> items;
    for (char **v = texts; v != nullptr && *v != nullptr; v++) {
        GStrv parts(g_strsplit_set(*v, ";,", -1));
        for (char **p = parts.get(); *p != nullptr; p++) {
            GStr item(g_strstrip(g_strdup(*p)));
            if (*item != '\0')
                items.emplace_back(item.get());
        }
    }
    return items;
}

// Two values differ when they are shown differently.
template <auto Show> bool shown_differently(const Config &a, const Config &b)
{
    return Show(a) != Show(b);
}

// A syntax from its parser and its ways of showing a value.
template <auto Read, auto Show, auto ShowDefault = Show>
constexpr ValueSyntax syntax(bool list = false)
{
    return {Read, Show, ShowDefault, shown_differently<Show>, list};
}

// Text, used as given; "(none)" when empty.
template <auto F>
bool read_text(const std::string &, char **texts, Config *cfg, Reading &)
{
    cfg->*F = texts[0];
    return true;
}
template <auto F> std::string show_text(const Config &cfg)
{
    return (cfg.*F).empty() ? "(none)" : cfg.*F;
}
template <auto F> constexpr ValueSyntax text()
{
    return syntax<read_text<F>, show_text<F>>();
}

// The name of the file holding the password: a change of the password in
// it is a change too, and neither value is ever shown.
std::string show_nothing(const Config &)
{
    return {};
}
bool password_differs(const Config &a, const Config &b)
{
    return a.password_file != b.password_file ||
           a.has_password != b.has_password || a.password != b.password;
}
constexpr ValueSyntax password_path()
{
    return {read_text<&Config::password_file>, show_nothing, show_nothing,
            password_differs, false};
}

template <auto F> std::string show_number(const Config &cfg)
{
    return std::to_string(cfg.*F);
}

// A TCP port.
template <auto F>
bool read_port(const std::string &where, char **texts, Config *cfg, Reading &r)
{
    long n = 0;
    if (!parse_long(texts[0], 1, 65535, &n))
        return r.fail(where, "must be a port number from 1 to 65535");
    cfg->*F = static_cast<int>(n);
    return true;
}
template <auto F> constexpr ValueSyntax port()
{
    return syntax<read_port<F>, show_number<F>>();
}

// A number of seconds from Min to Max.
template <auto F, long Min, long Max>
bool read_seconds(const std::string &where, char **texts, Config *cfg,
                  Reading &r)
{
    long n = 0;
    if (!parse_long(texts[0], Min, Max, &n))
        return r.fail(where, "must be a number of seconds from " +
                                 std::to_string(Min) + " to " +
                                 std::to_string(Max));
    cfg->*F = static_cast<int>(n);
    return true;
}
template <auto F, long Min, long Max> constexpr ValueSyntax seconds()
{
    return syntax<read_seconds<F, Min, Max>, show_number<F>>();
}

// A number from Min to Max.
template <auto F, long Min, long Max>
bool read_count(const std::string &where, char **texts, Config *cfg, Reading &r)
{
    long n = 0;
    if (!parse_long(texts[0], Min, Max, &n))
        return r.fail(where, "must be a number from " + std::to_string(Min) +
                                 " to " + std::to_string(Max));
    cfg->*F = static_cast<size_t>(n);
    return true;
}
template <auto F, long Min, long Max> constexpr ValueSyntax count()
{
    return syntax<read_count<F, Min, Max>, show_number<F>>();
}

// An MQTT qos.
template <auto F>
bool read_qos(const std::string &where, char **texts, Config *cfg, Reading &r)
{
    long n = 0;
    if (!parse_long(texts[0], 0, 2, &n))
        return r.fail(where, "must be 0, 1 or 2");
    cfg->*F = static_cast<int>(n);
    return true;
}
template <auto F> constexpr ValueSyntax qos()
{
    return syntax<read_qos<F>, show_number<F>>();
}

// Bytes of one publication's size, with a K or M suffix; --help shows
// them with the suffix.
template <auto F>
bool read_bytes(const std::string &where, char **texts, Config *cfg, Reading &r)
{
    unsigned long long v = 0;
    if (!parse_bytes(texts[0], false, 0, kLimitMaxPayload, &v))
        return r.fail(where, "must be a byte count (K or M suffix allowed) "
                             "of at most " +
                                 std::to_string(kLimitMaxPayload) + " bytes");
    cfg->*F = static_cast<size_t>(v);
    return true;
}
template <auto F> std::string show_bytes(const Config &cfg)
{
    return bytes_text(cfg.*F, false);
}
template <auto F> constexpr ValueSyntax bytes()
{
    return syntax<read_bytes<F>, show_number<F>, show_bytes<F>>();
}

// Bytes of a store, with a K, M or G suffix, from Min (1, or 0 for a
// user's share, where 0 is no limit) to 1 TiB.
template <auto F, unsigned long long Min>
bool read_store_bytes(const std::string &where, char **texts, Config *cfg,
                      Reading &r)
{
    unsigned long long v = 0;
    if (!parse_bytes(texts[0], true, Min, kStoreMaxBytes, &v))
        return r.fail(where, std::string("must be a byte count from ") +
                                 (Min == 0 ? "0 (no limit)" : "1") +
                                 " to 1T (K, M or G suffix allowed)");
    cfg->*F = v;
    return true;
}
template <auto F> std::string show_store_bytes(const Config &cfg)
{
    return bytes_text(cfg.*F, true);
}
template <auto F, unsigned long long Min = 1>
constexpr ValueSyntax store_bytes()
{
    return syntax<read_store_bytes<F, Min>, show_number<F>,
                  show_store_bytes<F>>();
}

// The ACL file: its name, and its rules, read with the rules between
// settings (check_together). A change of the rules in the same file is a
// change too.
bool acl_differs(const Config &a, const Config &b)
{
    if (a.acl_file != b.acl_file || (a.acl == nullptr) != (b.acl == nullptr))
        return true;
    return a.acl != nullptr && a.acl->source() != b.acl->source();
}
constexpr ValueSyntax acl_path()
{
    return {read_text<&Config::acl_file>, show_text<&Config::acl_file>,
            show_text<&Config::acl_file>, acl_differs, false};
}

// Permission bits, in octal.
template <auto F>
bool read_mode(const std::string &where, char **texts, Config *cfg, Reading &r)
{
    const char *v = texts[0];
    char *end = nullptr;
    errno = 0;
    unsigned long m = std::strtoul(v, &end, 8);
    if (*v == '\0' || *end != '\0' || errno != 0 || m > 0777)
        return r.fail(where, "must be an octal mode from 0 to 0777");
    cfg->*F = static_cast<mode_t>(m);
    return true;
}
template <auto F> std::string show_mode(const Config &cfg)
{
    return mode_text(cfg.*F);
}
template <auto F> constexpr ValueSyntax mode()
{
    return syntax<read_mode<F>, show_mode<F>>();
}

// A group, by name or number; Given records that one was.
template <auto F, auto Given>
bool read_group(const std::string &where, char **texts, Config *cfg, Reading &r)
{
    if (!parse_gid(texts[0], &(cfg->*F)))
        return r.fail(where, "is neither a group name nor a number");
    cfg->*Given = true;
    return true;
}
template <auto F, auto Given> std::string show_group(const Config &cfg)
{
    return cfg.*Given ? std::to_string(cfg.*F) : "(none)";
}
template <auto F, auto Given> constexpr ValueSyntax group()
{
    return syntax<read_group<F, Given>, show_group<F, Given>>();
}

// A list of users, or of groups, by name or number: the texts of one
// source replace the list. Given records that a list was given, even an
// empty one.
template <typename Id>
bool read_id_list(const std::string &where, char **texts,
                  bool (*lookup)(const char *, Id *), const char *not_found,
                  std::vector<Id> *ids, Reading &r)
{
    ids->clear();
    for (const std::string &item : split_items(texts)) {
        Id id = 0;
        if (!lookup(item.c_str(), &id))
            return r.fail(where + " (" + item + ")", not_found);
        ids->push_back(id);
    }
    return true;
}
template <auto F, auto Given>
bool read_users(const std::string &where, char **texts, Config *cfg, Reading &r)
{
    cfg->*Given = true;
    return read_id_list(where, texts, parse_uid,
                        "is neither a user name nor a number", &(cfg->*F), r);
}
template <auto F, auto Given>
bool read_groups(const std::string &where, char **texts, Config *cfg,
                 Reading &r)
{
    cfg->*Given = true;
    return read_id_list(where, texts, parse_gid,
                        "is neither a group name nor a number", &(cfg->*F), r);
}
template <auto F> std::string show_ids(const Config &cfg)
{
    return ids_text(cfg.*F);
}
template <auto F, auto Given> constexpr ValueSyntax user_list()
{
    return syntax<read_users<F, Given>, show_ids<F>>(true);
}
template <auto F, auto Given> constexpr ValueSyntax group_list()
{
    return syntax<read_groups<F, Given>, show_ids<F>>(true);
}

// broker-host and broker-port: as text and port, recording that one of
// them was given.
template <auto F>
bool read_broker_host(const std::string &where, char **texts, Config *cfg,
                      Reading &r)
{
    cfg->broker_host_given = true;
    return read_text<F>(where, texts, cfg, r);
}
template <auto F>
bool read_broker_port(const std::string &where, char **texts, Config *cfg,
                      Reading &r)
{
    cfg->broker_host_given = true;
    return read_port<F>(where, texts, cfg, r);
}

// One entry of the broker list: HOST, HOST:PORT, [V6] or [V6]:PORT. The
// port left out is broker-port's default.
bool parse_broker(const std::string &item, BrokerEntry *out, std::string *why)
{
    std::string host = item;
    std::string port;
    if (!item.empty() && item[0] == '[') {
        size_t close = item.find(']');
        if (close == std::string::npos) {
            *why = "an IPv6 address needs its closing bracket";
            return false;
        }
        host = item.substr(1, close - 1);
        std::string rest = item.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            *why = "only :PORT may follow the bracketed address";
            return false;
        }
        if (!rest.empty())
            port = rest.substr(1);
        if (rest == ":")
            port = ":"; // refused below
    } else {
        size_t colon = item.find(':');
        if (colon != std::string::npos &&
            item.find(':', colon + 1) != std::string::npos) {
            *why = "write an IPv6 address in brackets, as [::1]:1883";
            return false;
        }
        if (colon != std::string::npos) {
            host = item.substr(0, colon);
            port = item.substr(colon + 1);
            if (port.empty())
                port = ":";
        }
    }
    if (host.empty()) {
        *why = "names no host";
        return false;
    }
    for (char c : host) {
        if (c == ' ' || c == '\t' || c == '/' || c == '[' || c == ']') {
            *why = "is not a host name or address";
            return false;
        }
    }
    long n = Config().broker_port;
    if (!port.empty() && !parse_long(port.c_str(), 1, 65535, &n)) {
        *why = "its port must be a number from 1 to 65535";
        return false;
    }
    out->host = host;
    out->port = static_cast<int>(n);
    return true;
}

// The broker list: the texts of one source replace it.
bool read_brokers(const std::string &where, char **texts, Config *cfg,
                  Reading &r)
{
    cfg->brokers.clear();
    for (const std::string &item : split_items(texts)) {
        BrokerEntry e;
        std::string why;
        if (!parse_broker(item, &e, &why))
            return r.fail(where + " (" + item + ")", why);
        cfg->brokers.push_back(e);
    }
    if (cfg->brokers.empty())
        return r.fail(where, "names no broker");
    return true;
}
std::string show_brokers(const Config &cfg)
{
    if (cfg.brokers.empty())
        return "(none)";
    std::string s;
    for (const BrokerEntry &e : cfg.brokers)
        s += (s.empty() ? "" : ", ") + broker_text(e);
    return s;
}
constexpr ValueSyntax broker_entries()
{
    return syntax<read_brokers, show_brokers>(true);
}

// One of two words, Words[0] for false and Words[1] for true.
template <auto F, const char *const *Words>
bool read_choice(const std::string &where, char **texts, Config *cfg,
                 Reading &r)
{
    if (std::strcmp(texts[0], Words[0]) == 0)
        cfg->*F = false;
    else if (std::strcmp(texts[0], Words[1]) == 0)
        cfg->*F = true;
    else
        return r.fail(where,
                      std::string("must be ") + Words[0] + " or " + Words[1]);
    return true;
}
template <auto F, const char *const *Words>
std::string show_choice(const Config &cfg)
{
    return Words[cfg.*F ? 1 : 0];
}
template <auto F, const char *const *Words> constexpr ValueSyntax choice()
{
    return syntax<read_choice<F, Words>, show_choice<F, Words>>();
}

// true or false (1 or 0).
template <auto F>
bool read_boolean(const std::string &where, char **texts, Config *cfg,
                  Reading &r)
{
    const char *v = texts[0];
    if (std::strcmp(v, "true") == 0 || std::strcmp(v, "1") == 0)
        cfg->*F = true;
    else if (std::strcmp(v, "false") == 0 || std::strcmp(v, "0") == 0)
        cfg->*F = false;
    else
        return r.fail(where, "must be true or false");
    return true;
}
template <auto F> std::string show_boolean(const Config &cfg)
{
    return cfg.*F ? "true" : "false";
}
template <auto F> constexpr ValueSyntax boolean()
{
    return syntax<read_boolean<F>, show_boolean<F>>();
}

// A log level by name.
template <auto F>
bool read_level(const std::string &where, char **texts, Config *cfg, Reading &r)
{
    if (!level_from_name(texts[0], &(cfg->*F)))
        return r.fail(where, "must be error, warning, notice or info");
    return true;
}
template <auto F> std::string show_level(const Config &cfg)
{
    return level_name(cfg.*F);
}
template <auto F> constexpr ValueSyntax level()
{
    return syntax<read_level<F>, show_level<F>>();
}

using C = Config;
constexpr Effect kRestart = Effect::at_restart;
constexpr Effect kReload = Effect::at_reload;
constexpr const char *kMqttVersions[] = {"3.1.1", "5"};
constexpr const char *kStoreFull[] = {"refuse", "drop-oldest"};
constexpr const char *kBrokerPolicies[] = {"failover", "round-robin"};

// The one list of settings, in the order of --help.
const Setting kSettings[] = {
    {"listen", text<&C::listen>(), kRestart, "URL",
     "ipc:// endpoint (unix socket) to serve (default {})"},
    {"broker", broker_entries(), kRestart, "HOST[:PORT]",
     "an MQTT broker to connect to, [V6]:PORT for an IPv6 address, port "
     "1883 by default; repeatable, a list tried in order (instead of "
     "--broker-host and --broker-port)"},
    {"broker-host",
     syntax<read_broker_host<&C::broker_host>, show_text<&C::broker_host>>(),
     kRestart, "HOST", "MQTT broker host name or address (default {})"},
    {"broker-port",
     syntax<read_broker_port<&C::broker_port>, show_number<&C::broker_port>>(),
     kRestart, "PORT", "MQTT broker port (default {})"},
    {"broker-policy", choice<&C::round_robin, kBrokerPolicies>(), kRestart,
     "POLICY",
     "which broker of the list after a lost session: failover (the first "
     "that works again) or round-robin (the next) (default {})"},
    {"max-backoff", seconds<&C::max_backoff, 1, 3600>(), kRestart, "SECONDS",
     "longest wait before trying the brokers again, 1 to 3600 "
     "(default {})"},
    {"client-id", text<&C::client_id>(), kRestart, "ID",
     "MQTT client id (default: a random one)"},
    {"keepalive", seconds<&C::keepalive, 5, 65535>(), kRestart, "SECONDS",
     "MQTT keepalive interval, 5 to 65535 (default {})"},
    {"mqtt-version", choice<&C::mqtt5, kMqttVersions>(), kRestart, "VERSION",
     "MQTT protocol version: 3.1.1 or 5 (default {})"},
    {"cafile", text<&C::cafile>(), kRestart, "FILE",
     "use TLS, trusting the CA certificates in FILE (PEM)"},
    {"capath", text<&C::capath>(), kRestart, "DIR",
     "use TLS, trusting the CA certificates in DIR (c_rehash layout)"},
    {"certfile", text<&C::certfile>(), kRestart, "FILE",
     "client certificate for TLS (PEM); needs --keyfile"},
    {"keyfile", text<&C::keyfile>(), kRestart, "FILE",
     "private key of --certfile (PEM, not encrypted)"},
    {"tls-version", text<&C::tls_version>(), kRestart, "VERSION",
     "lowest TLS version to accept: tlsv1.2 or tlsv1.3 (default: "
     "tlsv1.2)"},
    {"ciphers", text<&C::ciphers>(), kRestart, "LIST",
     "TLS 1.2 ciphers to offer, in OpenSSL's cipher list syntax (default: "
     "OpenSSL's)"},
    {"alpn", text<&C::alpn>(), kRestart, "PROTOCOL",
     "ALPN protocol to offer in the TLS handshake, for a broker that serves "
     "MQTT beside other protocols on one port (443, say)"},
    {"tls-insecure", boolean<&C::tls_insecure>(), kRestart, "BOOL",
     "do not check the broker's host name against its certificate; for "
     "labs only (default {})"},
    {"username", text<&C::username>(), kRestart, "NAME",
     "user name to log in to the broker with"},
    {"password-file", password_path(), kRestart, "FILE",
     "file holding the broker password (one trailing newline is dropped); "
     "others must have no access to it"},
    {"socket-mode", mode<&C::socket_mode>(), kRestart, "MODE",
     "permissions of the IPC socket file, octal (default {})"},
    {"socket-group", group<&C::socket_group, &C::has_socket_group>(), kRestart,
     "GROUP", "group (name or number) to give the IPC socket file"},
    {"allow-uid", user_list<&C::allow_uids, &C::has_allow_list>(), kReload,
     "UID", "only let this user (name or number) connect; repeatable"},
    {"allow-gid", group_list<&C::allow_gids, &C::has_allow_list>(), kReload,
     "GID",
     "only let peers in this group (name or number; their primary group or "
     "one the user database lists for them) connect; repeatable"},
    {"acl-file", acl_path(), kReload, "FILE",
     "rules of which local user may publish to which topics (default: "
     "every peer admitted may publish anything)"},
    {"max-payload", bytes<&C::max_payload>(), kRestart, "BYTES",
     "largest payload accepted, in bytes, K or M suffix allowed "
     "(default {})"},
    {"max-qos", qos<&C::max_qos>(), kRestart, "QOS",
     "highest qos to publish at, 0 to 2; above it publications are sent at "
     "it (default {})"},
    {"max-inflight", count<&C::max_inflight, 1, 65535>(), kRestart, "N",
     "qos 1 and 2 publications unconfirmed at once over MQTT 3.1.1, 1 to "
     "65535 (default {}); MQTT 5 brokers announce theirs"},
    {"max-inflight-qos2", count<&C::max_inflight_qos2, 1, 65535>(), kRestart,
     "N",
     "of those, qos 2 at most, 1 to 65535 (default {}: one less than "
     "mosquitto's max_inflight_messages)"},
    {"outbox-max-messages", count<&C::outbox_max_messages, 1, 1 << 24>(),
     kRestart, "N",
     "publications accepted and not yet done with, at most (default {})"},
    {"outbox-max-bytes", bytes<&C::outbox_max_bytes>(), kRestart, "BYTES",
     "bytes of topic, payload and properties those may hold, K or M suffix "
     "allowed (default {})"},
    {"outbox-max-bytes-per-uid", bytes<&C::outbox_max_bytes_per_uid>(),
     kRestart, "BYTES",
     "of those, one user's publications may hold, K or M suffix allowed "
     "(default {}: no limit of its own)"},
    {"max-connections", count<&C::max_connections, 1, 1 << 20>(), kRestart, "N",
     "client connections at once, at most (default {})"},
    {"max-connections-per-uid",
     count<&C::max_connections_per_uid, 1, 1 << 20>(), kRestart, "N",
     "client connections of one user at once, at most (default {})"},
    {"max-connections-refused-per-uid",
     count<&C::max_connections_refused_per_uid, 1, 1 << 20>(), kRestart, "N",
     "of those, for a user the allow lists leave out (default {})"},
    {"max-partial-bytes-per-uid", bytes<&C::max_partial_bytes_per_uid>(),
     kRestart, "BYTES",
     "bytes of half-sent messages one user's connections may hold, K or M "
     "suffix allowed (default {})"},
    {"max-partial-bytes", bytes<&C::max_partial_bytes>(), kRestart, "BYTES",
     "bytes of half-sent messages all connections may hold, K or M suffix "
     "allowed (default {})"},
    {"store-file", text<&C::store_file>(), kRestart, "FILE",
     "keep what the broker cannot confirm at once in this SQLite file and "
     "deliver it later (default: no store)"},
    {"store-max-bytes", store_bytes<&C::store_max_bytes>(), kRestart, "BYTES",
     "bytes the store's files (database and log) may take on disk, K, M "
     "or G suffix allowed (default {})"},
    {"store-max-bytes-per-uid", store_bytes<&C::store_max_bytes_per_uid, 0>(),
     kRestart, "BYTES",
     "bytes of topic, payload and properties one user's stored publications "
     "may hold, K, M or G suffix allowed (default {}: no limit of its own)"},
    {"store-max-age", count<&C::store_max_age, 0, 315360000>(), kRestart,
     "SECONDS",
     "drop stored publications older than this unsent, 0 for never "
     "(default {})"},
    {"store-drain-rate", count<&C::store_drain_rate, 0, 1000000>(), kRestart,
     "N",
     "stored publications sent per second at most once the broker is back, "
     "0 for as fast as the window allows (default {})"},
    {"store-max-attempts", count<&C::store_max_attempts, 0, 1000000>(),
     kRestart, "N",
     "set a stored publication aside as a dead letter once the broker has "
     "closed the connection this many times while it was the oldest "
     "unconfirmed one, 0 for never (default {})"},
    {"store-qos0", boolean<&C::store_qos0>(), kRestart, "BOOL",
     "store qos 0 publications too (default {}: at most once)"},
    {"store-full", choice<&C::store_drop_oldest, kStoreFull>(), kRestart,
     "POLICY",
     "when the store is full: refuse new publications, or drop-oldest "
     "(default {})"},
    {"topic-prefix", text<&C::topic_prefix>(), kRestart, "PREFIX",
     "put PREFIX in front of every topic published to, the state and stats "
     "topics included (placeholders %h %m %c %%)"},
    {"state-topic", text<&C::state_topic>(), kRestart, "TOPIC",
     "publish vantord's availability here, retained at qos 1: "
     "--state-online after every connect, --state-offline as the will "
     "and before a clean disconnect (placeholders %h %m %c %%)"},
    {"state-online", text<&C::state_online>(), kRestart, "TEXT",
     "the payload that says vantord is connected (default {})"},
    {"state-offline", text<&C::state_offline>(), kRestart, "TEXT",
     "the payload that says it is not (default {})"},
    {"stats-topic", text<&C::stats_topic>(), kRestart, "TOPIC",
     "publish the stats here at qos 0, not retained, every --stats-interval "
     "while nothing waits to be sent (placeholders %h %m %c %%)"},
    {"stats-interval", seconds<&C::stats_interval, 1, 86400>(), kRestart,
     "SECONDS",
     "seconds between two stats publications, 1 to 86400 "
     "(default {})"},
    {"log-level", level<&C::log_level>(), kReload, "LEVEL",
     "least important lines to log: error, warning, notice or info "
     "(default {})"},
};

constexpr size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

const char kDescription[] =
    "Settings are read from a key file (--config, by default\n"
    "/etc/vantord.conf when it exists): a group [vantord] whose keys are the\n"
    "long option names without dashes in front, for example\n"
    "\n"
    "  [vantord]\n"
    "  broker-host=mqtt.example.net\n"
    "  allow-uid=1000;1001\n"
    "\n"
    "An option given on the command line wins over the key file; a\n"
    "repeatable option given on the command line replaces the file's list.\n"
    "Lists in the key file and in one option may be separated by ';' or ','.\n"
    "\n"
    "Answers to a client's publish request:\n"
    "  acknowledged   qos 0 written to the broker connection; qos 1 and 2\n"
    "                 confirmed by the broker (refused, with an MQTT 5 reason\n"
    "                 code of 0x80 or more, when the broker refuses it); and\n"
    "                 with a store (store-file), kept in the store, to be\n"
    "                 delivered when the broker can take it (the answer\n"
    "                 says it was stored)\n"
    "  error code 1   not published: not connected to the broker, or\n"
    "                 shutting down\n"
    "  error code 2   invalid request: malformed, bad topic or qos, payload\n"
    "                 over --max-payload\n"
    "  error code 3   the broker did not confirm within 2500 ms (the text\n"
    "                 says whether it may still be delivered), or vantord is\n"
    "                 overloaded (or its store full or failing) and published\n"
    "                 nothing\n"
    "  error code 4   the client is not on the allow lists\n"
    "Client libraries report error codes 1, 2 and 3 as results 2, 3 and 4,\n"
    "and code 4 as result 5 (VANTOR_REJECTED). Over MQTT 3.1.1 a broker that\n"
    "refuses a publication may drop it and still acknowledge it.\n"
    "\n"
    "vantord runs in the foreground, logs to stderr (to the journal under\n"
    "systemd), stops cleanly on SIGTERM or SIGINT and reads its key file\n"
    "again on SIGHUP: the allow lists and the log level change at once,\n"
    "changed contents of the TLS files renew the broker session, other\n"
    "settings change at the next start.";

// What the settings name outside vantord: the password file, the TLS
// files and the names MQTT carries.

// What a path that should be a regular file (or a directory) is instead.
const char *file_type(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISREG(mode))
        return "a regular file";
    return "not a regular file";
}

// Who may read or change the password file, from its open descriptor's
// stat. Others never; nor the socket file's group, whose members are
// vantord's clients (the package's root:vantor instead of root:vantord is
// one letter away).
bool check_password_access(const std::string &where, const struct stat &st,
                           const Config &cfg, Reading &r)
{
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0)
        return r.fail(where, "other users can read or change it (mode " +
                                 mode_text(st.st_mode) +
                                 "); take their access away with chmod o-rwx "
                                 "and keep it readable only by vantord's user "
                                 "or group, for example root:vantord 0640 "
                                 "(see vantord(8))");
    if (cfg.has_socket_group && st.st_gid == cfg.socket_group &&
        (st.st_mode & (S_IRGRP | S_IWGRP)) != 0) {
        struct group *gr = getgrgid(st.st_gid);
        std::string name =
            gr != nullptr ? gr->gr_name : std::to_string(st.st_gid);
        return r.fail(where,
                      "its group " + name +
                          " is the socket file's (--socket-group), whose "
                          "members are vantord's clients, and may read "
                          "or change it (mode " +
                          mode_text(st.st_mode) +
                          "); give it a group of vantord's own with "
                          "chgrp, for example root:vantord 0640 (see "
                          "vantord(8))");
    }
    return true;
}

// Called before a secret (the broker password, the TLS client key) is
// first read: from then on the process is not dumpable, so no core file is
// written of it in the usual way, and vantord's own user can neither
// ptrace it nor read its /proc/PID/mem. Marking only vantord's copy
// MADV_DONTDUMP would not do: libmosquitto copies the password into every
// client it makes and into each CONNECT packet and frees those copies
// without wiping them, and OpenSSL loads the key into each TLS context,
// all in memory vantord does not control.
bool hold_secrets(const std::string &where, Reading &r)
{
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0)
        return true;
    return r.fail(where, std::string("cannot keep it out of core dumps: ") +
                             std::strerror(errno));
}

// The password is the file's content less one line end. It is read into a
// buffer of its own, copied once into Config (and from there into each
// MQTT client libmosquitto makes) and the buffer wiped.
bool read_password(Config *cfg, Reading &r)
{
    const std::string &path = cfg->password_file;
    std::string where = "--password-file " + path;
    if (!hold_secrets(where, r))
        return false;
    // Looked at before it is opened: opening a device can do things, and
    // a FIFO would wait for a writer.
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return r.fail(where, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return r.fail(where, std::string("is ") + file_type(st.st_mode) +
                                 ", not a regular file; name the file that "
                                 "holds the password");
    // Non-blocking in case it became a FIFO since.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return r.fail(where, std::strerror(errno));
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return r.fail(where, "is not a regular file; name the file that holds "
                             "the password");
    }
    if (!check_password_access(where, st, *cfg, r)) {
        close(fd);
        return false;
    }

    // Room for the longest password, a line end and one byte more, which
    // tells a password that is too long.
    std::vector<char> buf(kMqttMaxLength + 3);
    size_t len = 0;
    int err = 0;
    while (len < buf.size()) {
        ssize_t n = read(fd, buf.data() + len, buf.size() - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    size_t got = len;
    if (len > 0 && buf[len - 1] == '\n')
        len--;
    if (len > 0 && buf[len - 1] == '\r')
        len--;
    const char *why = nullptr;
    if (err != 0)
        why = std::strerror(err);
    else if (len > kMqttMaxLength)
        why = "the password is longer than the 65535 bytes MQTT allows";
    else if (std::memchr(buf.data(), '\0', len) != nullptr)
        why = "the password file holds a NUL byte";
    else
        cfg->password.assign(buf.data(), len);
    explicit_bzero(buf.data(), got);
    if (why != nullptr)
        return r.fail(where, why);
    cfg->has_password = true;
    return true;
}

// The client id and the user name: libmosquitto checks them only when it
// makes a client (leaving errno as it was) or writes the CONNECT.
bool check_mqtt_string(const char *name, const std::string &value, Reading &r)
{
    if (value.size() > kMqttMaxLength)
        return r.fail(name, "is " + std::to_string(value.size()) +
                                " bytes long; MQTT allows at most 65535");
    if (!value.empty() &&
        mosquitto_validate_utf8(value.data(), static_cast<int>(value.size())) !=
            MOSQ_ERR_SUCCESS)
        return r.fail(name, "is not valid UTF-8, or holds a control character "
                            "or a non-character, which MQTT does not allow");
    return true;
}

// OpenSSL's reason for the failure (the first in its queue, the most
// telling), and its queue emptied.
std::string openssl_error()
{
    unsigned long e = ERR_peek_error();
    const char *reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    std::string text = reason != nullptr ? reason : "no reason given";
    ERR_clear_error();
    return text;
}

// An encrypted key would have OpenSSL ask for its passphrase on the
// terminal; vantord has nobody to ask. *asked (when given) records that
// the key wanted one.
int no_passphrase(char *, int, int, void *asked)
{
    if (asked != nullptr)
        *static_cast<bool *>(asked) = true;
    return 0;
}

// A TLS file is looked at with stat first: a FIFO would block the
// reading, and a directory gives no clear error from OpenSSL.
bool check_tls_path(const char *setting, const std::string &path, bool dir,
                    Reading &r)
{
    std::string where = std::string("--") + setting + " " + path;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return r.fail(where, std::strerror(errno));
    if (dir && !S_ISDIR(st.st_mode))
        return r.fail(where, std::string("is ") + file_type(st.st_mode) +
                                 ", not a directory of CA certificates; name a "
                                 "single PEM file with --cafile instead");
    if (!dir && !S_ISREG(st.st_mode))
        return r.fail(where, std::string("is ") + file_type(st.st_mode) +
                                 ", not a regular file holding PEM data" +
                                 (S_ISDIR(st.st_mode) &&
                                          std::strcmp(setting, "cafile") == 0
                                      ? "; name a directory of CA "
                                        "certificates with --capath instead"
                                      : ""));
    if (access(path.c_str(), dir ? R_OK | X_OK : R_OK) != 0)
        return r.fail(where, std::strerror(errno));
    return true;
}

// Whether a directory holds a certificate under the name OpenSSL looks
// for: the subject's hash, a dot and a number (what c_rehash makes).
bool has_hashed_names(const std::string &path)
{
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (!found) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        const char *n = e->d_name;
        size_t i = 0;
        while (i < 8 && n[i] != '\0' &&
               std::strchr("0123456789abcdef", n[i]) != nullptr)
            i++;
        if (i != 8 || n[i] != '.')
            continue;
        const char *num = n + 9;
        if (*num == 'r')
            num++;
        found =
            *num != '\0' && std::strspn(num, "0123456789") == std::strlen(num);
    }
    closedir(d);
    return found;
}

struct SslCtxDeleter {
    void operator()(SSL_CTX *ctx) const
    {
        SSL_CTX_free(ctx);
    }
};

// What libmosquitto finds wrong with the TLS files only when it sets up a
// connection (and then at every attempt, retrying for ever): loaded here
// the way it loads them, once, so that vantord stops at start instead.
bool check_tls_files(const Config &cfg, Reading &r)
{
    if ((!cfg.cafile.empty() &&
         !check_tls_path("cafile", cfg.cafile, false, r)) ||
        (!cfg.capath.empty() &&
         !check_tls_path("capath", cfg.capath, true, r)) ||
        (!cfg.certfile.empty() &&
         !check_tls_path("certfile", cfg.certfile, false, r)) ||
        (!cfg.keyfile.empty() &&
         !check_tls_path("keyfile", cfg.keyfile, false, r)))
        return false;
    if (!cfg.capath.empty() && !has_hashed_names(cfg.capath))
        return r.fail("--capath " + cfg.capath,
                      "holds no certificate under a hashed name (HASH.0), "
                      "so OpenSSL would find none in it; run openssl rehash "
                      "(c_rehash) on it, or name a PEM file with --cafile");
    if (!cfg.ciphers.empty()) {
        ERR_clear_error();
        std::unique_ptr<SSL_CTX, SslCtxDeleter> c(
            SSL_CTX_new(TLS_client_method()));
        if (c == nullptr ||
            SSL_CTX_set_cipher_list(c.get(), cfg.ciphers.c_str()) != 1)
            return r.fail("--ciphers " + cfg.ciphers,
                          "names no cipher OpenSSL knows: " + openssl_error());
    }
    if (cfg.cafile.empty() && cfg.certfile.empty())
        return true;

    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(
        SSL_CTX_new(TLS_client_method()));
    if (ctx == nullptr)
        return r.fail("TLS", "cannot set up OpenSSL: " + openssl_error());
    SSL_CTX_set_default_passwd_cb(ctx.get(), no_passphrase);
    if (!cfg.cafile.empty()) {
        std::string where = "--cafile " + cfg.cafile;
        if (SSL_CTX_load_verify_locations(ctx.get(), cfg.cafile.c_str(),
                                          nullptr) != 1)
            return r.fail(where, "cannot be loaded as PEM CA certificates: " +
                                     openssl_error());
        // A file of CRLs alone loads too, and trusts nobody.
        int certs = 0;
        STACK_OF(X509_OBJECT) *objects =
            X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
        for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
            if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) ==
                X509_LU_X509)
                certs++;
        }
        if (certs == 0)
            return r.fail(where, "holds no PEM certificate");
    }
    if (!cfg.certfile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx.get(),
                                               cfg.certfile.c_str()) != 1)
            return r.fail("--certfile " + cfg.certfile,
                          "cannot be loaded as a PEM certificate: " +
                              openssl_error());
        // Read on its own (as SSL_CTX_use_PrivateKey_file would) to tell
        // an encrypted key and one of another certificate apart.
        std::string where = "--keyfile " + cfg.keyfile;
        if (!hold_secrets(where, r))
            return false;
        bool asked = false;
        BIO *bio = BIO_new_file(cfg.keyfile.c_str(), "r");
        EVP_PKEY *key =
            bio != nullptr
                ? PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, &asked)
                : nullptr;
        BIO_free(bio);
        if (key == nullptr && asked)
            return ERR_clear_error(),
                   r.fail(where, "is encrypted, and vantord has nobody to ask "
                                 "for its passphrase; store the key "
                                 "unencrypted (openssl pkey -in FILE -out "
                                 "NEW), readable by vantord alone");
        if (key == nullptr)
            return r.fail(where, "holds no PEM private key that OpenSSL can "
                                 "read: " +
                                     openssl_error());
        int used = SSL_CTX_use_PrivateKey(ctx.get(), key);
        EVP_PKEY_free(key);
        if (used != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
            return r.fail(where, "is not the private key of --certfile " +
                                     cfg.certfile + ": " + openssl_error());
    }
    return true;
}

// The key file's [vantord] group into *cfg. A key vantord does not know is
// an error: a misspelt allow-uid must not silently open access.
bool read_key_file(const char *path, Config *cfg, Reading &r)
{
    struct KeyFileDeleter {
        void operator()(GKeyFile *k) const
        {
            g_key_file_free(k);
        }
    };
    std::unique_ptr<GKeyFile, KeyFileDeleter> kf(g_key_file_new());
    g_key_file_set_list_separator(kf.get(), ';');
    GError *err = nullptr;
    if (!g_key_file_load_from_file(kf.get(), path, G_KEY_FILE_NONE, &err)) {
        std::string why = err->message;
        g_error_free(err);
        return r.fail(path, why);
    }
    cfg->config_file = path;

    gsize ngroups = 0;
    GStrv groups(g_key_file_get_groups(kf.get(), &ngroups));
    for (gsize i = 0; i < ngroups; i++) {
        if (std::strcmp(groups.get()[i], kGroup) != 0)
            return r.fail(std::string(path) + ": group [" + groups.get()[i] +
                              "]",
                          "is not known; settings go in [vantord]");
    }
    if (!g_key_file_has_group(kf.get(), kGroup))
        return true;

    gsize nkeys = 0;
    GStrv keys(g_key_file_get_keys(kf.get(), kGroup, &nkeys, nullptr));
    for (gsize i = 0; i < nkeys; i++) {
        const char *key = keys.get()[i];
        const Setting *s = nullptr;
        for (const Setting &candidate : kSettings) {
            if (std::strcmp(candidate.name, key) == 0)
                s = &candidate;
        }
        std::string where = std::string("key ") + key + " in " + path;
        if (s == nullptr)
            return r.fail(where, "is not a vantord setting");

        GStr raw(g_key_file_get_string(kf.get(), kGroup, key, &err));
        if (raw == nullptr) {
            std::string why = err->message;
            g_error_free(err);
            return r.fail(where, why);
        }
        char *one[] = {raw.get(), nullptr};
        if (!s->syntax.read(where, one, cfg, r))
            return false;
    }
    return true;
}

// The command line, made from the table and taken as texts: each setting
// as given (nothing when not given), converted later by its syntax.
class CommandLine
{
  public:
    CommandLine()
    {
        // The defaults --help shows.
        Config defaults;
        for (size_t i = 0; i < kSettingCount; i++) {
            const Setting &s = kSettings[i];
            std::string line = s.help;
            size_t at = line.find("{}");
            if (at != std::string::npos)
                line.replace(at, 2, s.syntax.show_default(defaults));
            help_[i] = line;
        }
        for (size_t i = 0; i < kSettingCount; i++) {
            const Setting &s = kSettings[i];
            GOptionEntry e = {};
            e.long_name = s.name;
            e.description = help_[i].c_str();
            e.arg_description = s.arg;
            if (s.syntax.list) {
                e.arg = G_OPTION_ARG_FILENAME_ARRAY;
                e.arg_data = &lists_[i];
            } else {
                e.arg = G_OPTION_ARG_FILENAME;
                e.arg_data = &values_[i];
            }
            entries_.push_back(e);
        }
        entries_.push_back({"config", 0, 0, G_OPTION_ARG_FILENAME, &config_path,
                            "key file to read (default "
                            "/etc/vantord.conf when it exists)",
                            "FILE"});
        entries_.push_back({"help", 'h', 0, G_OPTION_ARG_NONE, &help,
                            "show this help and exit", nullptr});
        entries_.push_back({"version", 0, 0, G_OPTION_ARG_NONE, &version,
                            "show the version and exit", nullptr});
        entries_.push_back({});

        ctx_ = g_option_context_new(
            "- publish MQTT messages for local clients of libvantor");
        // Help is printed by the caller rather than by GOption, which
        // would exit() from inside the parser.
        g_option_context_set_help_enabled(ctx_, FALSE);
        g_option_context_add_main_entries(ctx_, entries_.data(), nullptr);
        g_option_context_set_description(ctx_, kDescription);
    }
    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;
    ~CommandLine()
    {
        g_option_context_free(ctx_);
        for (size_t i = 0; i < kSettingCount; i++) {
            g_free(values_[i]);
            g_strfreev(lists_[i]);
        }
        g_free(config_path);
    }

    // Takes the options out of argv, leaving the program name and any
    // other argument.
    bool parse(int *argc, char ***argv, Reading &r)
    {
        GError *err = nullptr;
        if (g_option_context_parse(ctx_, argc, argv, &err))
            return true;
        r.report(std::string(err->message) + " (see --help)");
        g_error_free(err);
        return false;
    }

    std::string help_text() const
    {
        GStr text(g_option_context_get_help(ctx_, TRUE, nullptr));
        return text.get();
    }

    // The given options over what the key file set.
    bool apply(Config *cfg, Reading &r) const
    {
        for (size_t i = 0; i < kSettingCount; i++) {
            const Setting &s = kSettings[i];
            std::string where = std::string("option --") + s.name;
            char *one[] = {values_[i], nullptr};
            char **texts = lists_[i] != nullptr ? lists_[i] : one;
            if (texts[0] != nullptr && !s.syntax.read(where, texts, cfg, r))
                return false;
        }
        return true;
    }

    char *config_path = nullptr;
    gboolean help = FALSE;
    gboolean version = FALSE;

  private:
    std::string help_[kSettingCount];
    char *values_[kSettingCount] = {};
    char **lists_[kSettingCount] = {};
    std::vector<GOptionEntry> entries_;
    GOptionContext *ctx_ = nullptr;
};

// The placeholders of client-id, topic-prefix, state-topic and
// stats-topic: what this device is, read once per load when first asked
// for.
class Identity
{
  public:
    bool host(std::string *out, std::string *why)
    {
        if (!host_read_) {
            char name[HOST_NAME_MAX + 1] = {};
            if (gethostname(name, sizeof name - 1) != 0)
                host_why_ = std::string("cannot get the host name: ") +
                            std::strerror(errno);
            host_ = name;
            host_read_ = true;
        }
        *out = host_;
        *why = host_why_;
        return host_why_.empty();
    }
    bool machine_id(std::string *out, std::string *why)
    {
        if (!id_read_) {
            id_read_ = true;
            GError *err = nullptr;
            char *text = nullptr;
            if (!g_file_get_contents(kMachineIdFile, &text, nullptr, &err)) {
                id_why_ = std::string("cannot read ") + err->message;
                g_error_free(err);
            } else {
                id_ = g_strstrip(text);
                g_free(text);
                if (id_.empty())
                    id_why_ = std::string(kMachineIdFile) + " is empty";
            }
        }
        *out = id_;
        *why = id_why_;
        return id_why_.empty();
    }

  private:
    static constexpr const char *kMachineIdFile = "/etc/machine-id";
    bool host_read_ = false;
    std::string host_, host_why_;
    bool id_read_ = false;
    std::string id_, id_why_;
};

// Replaces the placeholders in *value, the setting name's: %h the host
// name, %m the machine id, %c the client id (client_id; null for the
// client id itself), %% a percent sign.
bool expand(const char *name, std::string *value, const std::string *client_id,
            Identity &who, Reading &r)
{
    if (value->find('%') == std::string::npos)
        return true;
    std::string where = std::string("--") + name;
    std::string out, part, why;
    for (size_t i = 0; i < value->size(); i++) {
        char c = (*value)[i];
        if (c != '%') {
            out += c;
            continue;
        }
        char p = ++i < value->size() ? (*value)[i] : '\0';
        switch (p) {
        case '%':
            out += '%';
            break;
        case 'h':
            if (!who.host(&part, &why))
                return r.fail(where, "%h: " + why);
            out += part;
            break;
        case 'm':
            if (!who.machine_id(&part, &why))
                return r.fail(where, "%m: " + why);
            out += part;
            break;
        case 'c':
            if (client_id == nullptr)
                return r.fail(where, "%c (the client id) cannot stand in the "
                                     "client id itself");
            if (client_id->empty())
                return r.fail(where, "%c needs --client-id: without it the "
                                     "client id is a random one");
            out += *client_id;
            break;
        case '\0':
            return r.fail(where, "ends in a lone '%'; write %% for a percent "
                                 "sign");
        default:
            return r.fail(where, std::string("has an unknown placeholder %") +
                                     p +
                                     "; the placeholders are %h (host "
                                     "name), %m (machine id), %c (client "
                                     "id) and %% (a percent sign)");
        }
    }
    *value = out;
    return true;
}

// A topic a setting makes: MQTT's rules for a topic to publish to.
bool check_topic(const char *name, const std::string &topic, Reading &r)
{
    const char *fault = topic_fault(topic.data(), topic.size());
    if (fault == nullptr)
        return true;
    const char *why =
        std::strncmp(fault, "invalid topic: ", 15) == 0 ? fault + 15 : fault;
    return r.fail(std::string("--") + name,
                  "makes the topic '" + topic +
                      "', which cannot be published to: " + why);
}

// The placeholders replaced, the prefix and the state and stats topics
// checked, and the full topics made.
bool resolve_fleet(Config *cfg, Reading &r)
{
    Identity who;
    if (!expand("client-id", &cfg->client_id, nullptr, who, r) ||
        !expand("topic-prefix", &cfg->topic_prefix, &cfg->client_id, who, r) ||
        !expand("state-topic", &cfg->state_topic, &cfg->client_id, who, r) ||
        !expand("stats-topic", &cfg->stats_topic, &cfg->client_id, who, r))
        return false;
    if (!cfg->topic_prefix.empty() &&
        !check_topic("topic-prefix", cfg->topic_prefix, r))
        return false;
    cfg->state_to.clear();
    cfg->stats_to.clear();
    if (!cfg->state_topic.empty()) {
        cfg->state_to = cfg->topic_prefix + cfg->state_topic;
        if (!check_topic("state-topic", cfg->state_to, r))
            return false;
        // An empty retained message deletes the retained one.
        for (const auto &p :
             {std::make_pair("--state-online", &cfg->state_online),
              std::make_pair("--state-offline", &cfg->state_offline)}) {
            if (p.second->empty())
                return r.fail(p.first, "must not be empty: an empty retained "
                                       "message deletes the one retained");
        }
    }
    if (!cfg->stats_topic.empty()) {
        cfg->stats_to = cfg->topic_prefix + cfg->stats_topic;
        if (!check_topic("stats-topic", cfg->stats_to, r))
            return false;
    }
    return true;
}

// What the TLS options say on their own; the cipher list is tried on
// OpenSSL with the files (check_tls_files).
bool check_tls_options(const Config &cfg, Reading &r)
{
    if (!cfg.tls_version.empty() && cfg.tls_version != "tlsv1.2" &&
        cfg.tls_version != "tlsv1.3")
        return r.fail("--tls-version", "must be tlsv1.2 or tlsv1.3");
    // libmosquitto offers one protocol, its length in one byte.
    if (cfg.alpn.size() > 255)
        return r.fail("--alpn", "is longer than 255 bytes");
    return true;
}

// The rules between settings, each in one wording, and the one value that
// follows from another.
bool check_together(Config *cfg, Reading &r)
{
    // An allow list that was given but names nobody would, read as "no
    // list", let everybody in.
    if (cfg->has_allow_list && cfg->allow_uids.empty() &&
        cfg->allow_gids.empty())
        return r.fail("allow-uid/allow-gid",
                      "an empty list allows nobody; name a user or group, or "
                      "leave both settings out to allow every local user");
    if (cfg->max_connections_per_uid > cfg->max_connections)
        cfg->max_connections_per_uid = cfg->max_connections;
    if (!cfg->brokers.empty() && cfg->broker_host_given)
        return r.fail("broker and broker-host/broker-port",
                      "name the brokers in one of them: the broker list, or "
                      "broker-host and broker-port for one broker");
    if (!cfg->acl_file.empty()) {
        std::string why;
        cfg->acl = AclRules::load(cfg->acl_file, &why);
        if (cfg->acl == nullptr)
            return r.fail("acl-file " + cfg->acl_file, why);
    }
    if (ipc_url_path(cfg->listen).empty())
        return r.fail("option --listen", "must be an ipc:// endpoint");

    if (const char *fault = tls_settings_fault(*cfg))
        return r.fail("TLS", fault);
    if (!cfg->password_file.empty() && cfg->username.empty())
        return r.fail("option --password-file", "needs --username");
    if (!check_tls_options(*cfg, r) || !resolve_fleet(cfg, r))
        return false;
    // What libmosquitto would refuse only when it connects, or report
    // unclearly, or retry for ever.
    if (!check_mqtt_string("--client-id", cfg->client_id, r) ||
        !check_mqtt_string("--username", cfg->username, r) ||
        !check_tls_files(*cfg, r))
        return false;
    cfg->tls_digest = tls_files_digest(*cfg);
    return true;
}

// Returns -1 when vantord should go on, else the exit status to leave with.
int load(int argc, char **argv, Config *cfg, Reading &r)
{
    // Taken before GOption reorders argv.
    cfg->args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);

    CommandLine line;
    if (!line.parse(&argc, &argv, r))
        return 2;
    if (line.help) {
        std::fputs(line.help_text().c_str(), stdout);
        return 0;
    }
    if (line.version) {
        std::printf("vantord %s\n", VANTORD_VERSION);
        return 0;
    }
    if (argc > 1) {
        r.report(std::string("unexpected argument ") + argv[1] +
                 " (see --help)");
        return 2;
    }

    const char *file = line.config_path;
    if (file == nullptr)
        file = r.reread();
    if (file == nullptr && access(kDefaultConfigFile, F_OK) == 0)
        file = kDefaultConfigFile;
    if (file != nullptr && !read_key_file(file, cfg, r))
        return 2;
    if (!line.apply(cfg, r) || !check_together(cfg, r))
        return 2;
    if (!cfg->password_file.empty() && !read_password(cfg, r))
        return 2;
    return -1;
}

} // namespace

const char *tls_settings_fault(const Config &config)
{
    bool tls = !config.cafile.empty() || !config.capath.empty() ||
               !config.certfile.empty() || !config.keyfile.empty() ||
               !config.tls_version.empty() || !config.ciphers.empty() ||
               !config.alpn.empty() || config.tls_insecure;
    if (tls && config.cafile.empty() && config.capath.empty())
        return "needs --cafile or --capath";
    if (config.certfile.empty() != config.keyfile.empty())
        return "--certfile and --keyfile go together";
    return nullptr;
}

std::string broker_text(const BrokerEntry &entry)
{
    bool v6 = entry.host.find(':') != std::string::npos;
    return (v6 ? "[" + entry.host + "]" : entry.host) + ":" +
           std::to_string(entry.port);
}

std::vector<BrokerEntry> broker_list(const Config &config)
{
    if (!config.brokers.empty())
        return config.brokers;
    return {{config.broker_host, config.broker_port}};
}

// What the TLS files hold, as one SHA-256: cafile, the regular files
// under capath (by name), certfile and keyfile, each with its name (the
// files named directly were checked to be regular files at load). The
// key is read only to be hashed, and its copy wiped.
std::string tls_files_digest(const Config &cfg)
{
    if (cfg.cafile.empty() && cfg.capath.empty())
        return {};
    std::vector<std::string> files;
    for (const std::string *f : {&cfg.cafile, &cfg.certfile, &cfg.keyfile}) {
        if (!f->empty())
            files.push_back(*f);
    }
    if (!cfg.capath.empty()) {
        std::vector<std::string> under;
        if (DIR *d = opendir(cfg.capath.c_str())) {
            // Regular files only (through their links, as c_rehash makes
            // them): a FIFO would block the read.
            while (struct dirent *e = readdir(d)) {
                std::string f = cfg.capath + "/" + e->d_name;
                struct stat st;
                if (e->d_name[0] != '.' && stat(f.c_str(), &st) == 0 &&
                    S_ISREG(st.st_mode))
                    under.push_back(f);
            }
            closedir(d);
        }
        std::sort(under.begin(), under.end());
        files.insert(files.end(), under.begin(), under.end());
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> md(EVP_MD_CTX_new(),
                                                           EVP_MD_CTX_free);
    if (md == nullptr ||
        EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
        return {};
    for (const std::string &f : files) {
        EVP_DigestUpdate(md.get(), f.c_str(), f.size() + 1);
        char *text = nullptr;
        gsize len = 0;
        if (!g_file_get_contents(f.c_str(), &text, &len, nullptr))
            continue; // a directory or a file gone: its name counts alone
        EVP_DigestUpdate(md.get(), text, len);
        explicit_bzero(text, len);
        g_free(text);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(md.get(), out, &n) != 1)
        return {};
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < n; i++) {
        std::snprintf(two, sizeof two, "%02x", out[i]);
        hex += two;
    }
    return hex;
}

std::string ipc_url_path(const std::string &url)
{
    for (const char *scheme : {"ipc://", "unix://"}) {
        size_t n = std::strlen(scheme);
        if (url.compare(0, n, scheme) == 0 && url.size() > n)
            return url.substr(n);
    }
    return {};
}

Config::~Config()
{
    if (!password.empty())
        explicit_bzero(&password[0], password.size());
}

int config_load(int argc, char **argv, Config *cfg)
{
    Reading at_start;
    return load(argc, argv, cfg, at_start);
}

bool config_reload(const Config &running, Config *fresh, std::string *why,
                   std::vector<std::string> * /* no warnings yet */)
{
    // GOption reorders the pointers; the strings stay the copy's.
    std::vector<std::string> copy = running.args;
    std::vector<char *> argv = {const_cast<char *>("vantord")};
    for (std::string &a : copy)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    why->clear();
    Reading reload(running.config_file.empty() ? nullptr
                                               : running.config_file.c_str(),
                   why);
    int status =
        load(static_cast<int>(argv.size() - 1), argv.data(), fresh, reload);
    if (status == -1)
        return true;
    if (why->empty())
        *why = "the settings cannot be used";
    return false;
}

std::vector<SettingChange> config_changes(const Config &before,
                                          const Config &after)
{
    std::vector<SettingChange> changes;
    for (const Setting &s : kSettings) {
        if (!s.syntax.differs(before, after))
            continue;
        SettingChange c;
        c.name = s.name;
        c.before = s.syntax.show(before);
        c.after = s.syntax.show(after);
        c.in_place = s.effect == Effect::at_reload;
        changes.push_back(std::move(c));
    }
    return changes;
}

} // namespace vantord
