#include "config.h"
#include "vantord_version.h"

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

// How a setting's text becomes a value in Config.
enum class Kind {
    text,
    port,
    keepalive,
    mqtt_version,
    mode,
    group,
    uid_list,
    gid_list,
    size,
    count,
    qos,
    log_level,
    store_size,
    boolean,
    store_full,
};

struct Setting {
    const char *name; // the long option and the key-file key
    Kind kind;
    const char *arg;                     // placeholder shown by --help
    const char *help;                    // one line of --help
    std::string Config::*text = nullptr; // where a Kind::text value goes
    size_t Config::*number = nullptr;    // where a size or count goes
    size_t min = 0, max = 0;             // a count's range
};

// The one list of settings: both --help and the key file derive from it, so
// an option cannot exist in one place and be missing in the other.
const Setting kSettings[] = {
    {"listen", Kind::text, "URL",
     "ipc:// endpoint (unix socket) to serve (default " VANTOR_WIRE_SERVICE_URL
     ")",
     &Config::listen},
    {"broker-host", Kind::text, "HOST",
     "MQTT broker host name or address (default 127.0.0.1)",
     &Config::broker_host},
    {"broker-port", Kind::port, "PORT", "MQTT broker port (default 1883)"},
    {"client-id", Kind::text, "ID", "MQTT client id (default: a random one)",
     &Config::client_id},
    {"keepalive", Kind::keepalive, "SECONDS",
     "MQTT keepalive interval, 5 to 65535 (default 60)"},
    {"mqtt-version", Kind::mqtt_version, "VERSION",
     "MQTT protocol version: 3.1.1 or 5 (default 3.1.1)"},
    {"cafile", Kind::text, "FILE",
     "use TLS, trusting the CA certificates in FILE (PEM)", &Config::cafile},
    {"capath", Kind::text, "DIR",
     "use TLS, trusting the CA certificates in DIR (c_rehash layout)",
     &Config::capath},
    {"certfile", Kind::text, "FILE",
     "client certificate for TLS (PEM); needs --keyfile", &Config::certfile},
    {"keyfile", Kind::text, "FILE",
     "private key of --certfile (PEM, not encrypted)", &Config::keyfile},
    {"username", Kind::text, "NAME", "user name to log in to the broker with",
     &Config::username},
    {"password-file", Kind::text, "FILE",
     "file holding the broker password (one trailing newline is dropped); "
     "others must have no access to it",
     &Config::password_file},
    {"socket-mode", Kind::mode, "MODE",
     "permissions of the IPC socket file, octal (default 0660)"},
    {"socket-group", Kind::group, "GROUP",
     "group (name or number) to give the IPC socket file"},
    {"allow-uid", Kind::uid_list, "UID",
     "only let this user (name or number) connect; repeatable"},
    {"allow-gid", Kind::gid_list, "GID",
     "only let peers in this group (name or number; their primary group or "
     "one the user database lists for them) connect; repeatable"},
    {"max-payload", Kind::size, "BYTES",
     "largest payload accepted, in bytes, K or M suffix allowed "
     "(default 1M)",
     nullptr, &Config::max_payload},
    {"max-qos", Kind::qos, "QOS",
     "highest qos to publish at, 0 to 2; above it publications are sent at "
     "it (default 2)"},
    {"max-inflight", Kind::count, "N",
     "qos 1 and 2 publications unconfirmed at once over MQTT 3.1.1, 1 to "
     "65535 (default 1024); MQTT 5 brokers announce theirs",
     nullptr, &Config::max_inflight, 1, 65535},
    {"max-inflight-qos2", Kind::count, "N",
     "of those, qos 2 at most, 1 to 65535 (default 19: one less than "
     "mosquitto's max_inflight_messages)",
     nullptr, &Config::max_inflight_qos2, 1, 65535},
    {"outbox-max-messages", Kind::count, "N",
     "publications accepted and not yet done with, at most (default 16384)",
     nullptr, &Config::outbox_max_messages, 1, 1u << 24},
    {"outbox-max-bytes", Kind::size, "BYTES",
     "bytes of topic and payload those may hold, K or M suffix allowed "
     "(default 16M)",
     nullptr, &Config::outbox_max_bytes},
    {"max-connections", Kind::count, "N",
     "client connections at once, at most (default 1000)", nullptr,
     &Config::max_connections, 1, 1u << 20},
    {"max-connections-per-uid", Kind::count, "N",
     "client connections of one user at once, at most (default 256)", nullptr,
     &Config::max_connections_per_uid, 1, 1u << 20},
    {"store-file", Kind::text, "FILE",
     "keep what the broker cannot confirm at once in this SQLite file and "
     "deliver it later (default: no store)",
     &Config::store_file},
    {"store-max-bytes", Kind::store_size, "BYTES",
     "bytes of topic and payload the store may hold, K, M or G suffix "
     "allowed (default 64M)"},
    {"store-max-age", Kind::count, "SECONDS",
     "drop stored publications older than this unsent, 0 for never "
     "(default 0)",
     nullptr, &Config::store_max_age, 0, 315360000},
    {"store-qos0", Kind::boolean, "BOOL",
     "store qos 0 publications too (default false: at most once)"},
    {"store-full", Kind::store_full, "POLICY",
     "when the store is full: refuse new publications, or drop-oldest "
     "(default refuse)"},
    {"log-level", Kind::log_level, "LEVEL",
     "least important lines to log: error, warning, notice or info "
     "(default notice)"},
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
    "other settings at the next start.";

// Where one setting's text came from, for messages.
struct Source {
    const char *what; // "option --x" or "key x in FILE"
};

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
struct KeyFileDeleter {
    void operator()(GKeyFile *k) const
    {
        g_key_file_free(k);
    }
};
struct ContextDeleter {
    void operator()(GOptionContext *c) const
    {
        g_option_context_free(c);
    }
};
using GStr = std::unique_ptr<char, GCharDeleter>;
using GStrv = std::unique_ptr<char *, GStrvDeleter>;

// During a reload (on the loop, the only thread then): the key file read
// when vantord started, read again unless --config names one, and where
// the messages about the settings go instead of standard error.
struct Reload {
    const char *file = nullptr;
    std::string *error = nullptr;
    std::vector<std::string> *warnings = nullptr;
};
Reload reload;

bool fail(const std::string &where, const char *why)
{
    if (reload.error != nullptr) {
        if (reload.error->empty())
            *reload.error = where + ": " + why;
    } else {
        std::fprintf(stderr, "vantord: %s: %s\n", where.c_str(), why);
    }
    return false;
}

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

bool parse_size(const char *s, size_t *out)
{
    unsigned long long v = 0;
    if (!parse_bytes(s, false, 0, kLimitMaxPayload, &v))
        return false;
    *out = static_cast<size_t>(v);
    return true;
}

// A store's size: K, M or G, from 1 byte to 1 TiB.
bool parse_store_size(const char *s, uint64_t *out)
{
    unsigned long long v = 0;
    if (!parse_bytes(s, true, 1, 1ull << 40, &v))
        return false;
    *out = v;
    return true;
}

// MQTT's strings and binary data carry a 16-bit length.
constexpr size_t kMqttMaxLength = 65535;

bool fail(const std::string &where, const std::string &why)
{
    return fail(where, why.c_str());
}

std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o",
                  static_cast<unsigned>(mode & 07777));
    return text;
}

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
                           const Config &cfg)
{
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0)
        return fail(where, "other users can read or change it (mode " +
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
        return fail(where, "its group " + name +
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
bool hold_secrets(const std::string &where)
{
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0)
        return true;
    return fail(where, std::string("cannot keep it out of core dumps: ") +
                           std::strerror(errno));
}

// The password is the file's content less one line end. It is read into a
// buffer of its own, copied once into Config (and from there into each
// MQTT client libmosquitto makes) and the buffer wiped.
bool read_password(Config *cfg)
{
    const std::string &path = cfg->password_file;
    std::string where = "--password-file " + path;
    if (!hold_secrets(where))
        return false;
    // Looked at before it is opened: opening a device can do things, and
    // a FIFO would wait for a writer.
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return fail(where, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(where, std::string("is ") + file_type(st.st_mode) +
                               ", not a regular file; name the file that "
                               "holds the password");
    // Non-blocking in case it became a FIFO since.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail(where, std::strerror(errno));
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(where, "is not a regular file; name the file that holds "
                           "the password");
    }
    if (!check_password_access(where, st, *cfg)) {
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
        return fail(where, why);
    cfg->has_password = true;
    return true;
}

// The client id and the user name: libmosquitto checks them only when it
// makes a client (leaving errno as it was) or writes the CONNECT.
bool check_mqtt_string(const char *name, const std::string &value)
{
    if (value.size() > kMqttMaxLength)
        return fail(name, "is " + std::to_string(value.size()) +
                              " bytes long; MQTT allows at most 65535");
    if (!value.empty() &&
        mosquitto_validate_utf8(value.data(), static_cast<int>(value.size())) !=
            MOSQ_ERR_SUCCESS)
        return fail(name, "is not valid UTF-8, or holds a control character "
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
bool check_tls_path(const char *setting, const std::string &path, bool dir)
{
    std::string where = std::string("--") + setting + " " + path;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return fail(where, std::strerror(errno));
    if (dir && !S_ISDIR(st.st_mode))
        return fail(where, std::string("is ") + file_type(st.st_mode) +
                               ", not a directory of CA certificates; name a "
                               "single PEM file with --cafile instead");
    if (!dir && !S_ISREG(st.st_mode))
        return fail(where, std::string("is ") + file_type(st.st_mode) +
                               ", not a regular file holding PEM data" +
                               (S_ISDIR(st.st_mode) &&
                                        std::strcmp(setting, "cafile") == 0
                                    ? "; name a directory of CA "
                                      "certificates with --capath instead"
                                    : ""));
    if (access(path.c_str(), dir ? R_OK | X_OK : R_OK) != 0)
        return fail(where, std::strerror(errno));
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
bool check_tls_files(const Config &cfg)
{
    if ((!cfg.cafile.empty() && !check_tls_path("cafile", cfg.cafile, false)) ||
        (!cfg.capath.empty() && !check_tls_path("capath", cfg.capath, true)) ||
        (!cfg.certfile.empty() &&
         !check_tls_path("certfile", cfg.certfile, false)) ||
        (!cfg.keyfile.empty() &&
         !check_tls_path("keyfile", cfg.keyfile, false)))
        return false;
    if (!cfg.capath.empty() && !has_hashed_names(cfg.capath))
        return fail("--capath " + cfg.capath,
                    "holds no certificate under a hashed name (HASH.0), "
                    "so OpenSSL would find none in it; run openssl rehash "
                    "(c_rehash) on it, or name a PEM file with --cafile");
    if (cfg.cafile.empty() && cfg.certfile.empty())
        return true;

    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(
        SSL_CTX_new(TLS_client_method()));
    if (ctx == nullptr)
        return fail("TLS", "cannot set up OpenSSL: " + openssl_error());
    SSL_CTX_set_default_passwd_cb(ctx.get(), no_passphrase);
    if (!cfg.cafile.empty()) {
        std::string where = "--cafile " + cfg.cafile;
        if (SSL_CTX_load_verify_locations(ctx.get(), cfg.cafile.c_str(),
                                          nullptr) != 1)
            return fail(where, "cannot be loaded as PEM CA certificates: " +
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
            return fail(where, "holds no PEM certificate");
    }
    if (!cfg.certfile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx.get(),
                                               cfg.certfile.c_str()) != 1)
            return fail("--certfile " + cfg.certfile,
                        "cannot be loaded as a PEM certificate: " +
                            openssl_error());
        // Read on its own (as SSL_CTX_use_PrivateKey_file would) to tell
        // an encrypted key and one of another certificate apart.
        std::string where = "--keyfile " + cfg.keyfile;
        if (!hold_secrets(where))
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
                   fail(where, "is encrypted, and vantord has nobody to ask "
                               "for its passphrase; store the key "
                               "unencrypted (openssl pkey -in FILE -out "
                               "NEW), readable by vantord alone");
        if (key == nullptr)
            return fail(where, "holds no PEM private key that OpenSSL can "
                               "read: " +
                                   openssl_error());
        int used = SSL_CTX_use_PrivateKey(ctx.get(), key);
        EVP_PKEY_free(key);
        if (used != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
            return fail(where, "is not the private key of --certfile " +
                                   cfg.certfile + ": " + openssl_error());
    }
    return true;
}

// Splits "a;b,c" and repeated options into single items.
std::vector<std::string> split_items(char **values)
{
    std::vector<std::string> items;
    for (char **v = values; v != nullptr && *v != nullptr; v++) {
        GStrv parts(g_strsplit_set(*v, ";,", -1));
        for (char **p = parts.get(); *p != nullptr; p++) {
            GStr item(g_strstrip(g_strdup(*p)));
            if (*item != '\0')
                items.emplace_back(item.get());
        }
    }
    return items;
}

// Applies one setting given as a list of texts (one element except for the
// repeatable settings).
bool apply(const Setting &s, const std::string &where, char **values,
           Config *cfg)
{
    const char *v = values[0];
    long n = 0;
    switch (s.kind) {
    case Kind::text:
        cfg->*s.text = v;
        return true;
    case Kind::port:
        if (!parse_long(v, 1, 65535, &n))
            return fail(where, "must be a port number from 1 to 65535");
        cfg->broker_port = static_cast<int>(n);
        return true;
    case Kind::keepalive:
        if (!parse_long(v, 5, 65535, &n))
            return fail(where, "must be a number of seconds from 5 to 65535");
        cfg->keepalive = static_cast<int>(n);
        return true;
    case Kind::mqtt_version:
        if (std::strcmp(v, "3.1.1") == 0)
            cfg->mqtt5 = false;
        else if (std::strcmp(v, "5") == 0)
            cfg->mqtt5 = true;
        else
            return fail(where, "must be 3.1.1 or 5");
        return true;
    case Kind::mode: {
        char *end = nullptr;
        errno = 0;
        unsigned long m = std::strtoul(v, &end, 8);
        if (*v == '\0' || *end != '\0' || errno != 0 || m > 0777)
            return fail(where, "must be an octal mode from 0 to 0777");
        cfg->socket_mode = static_cast<mode_t>(m);
        return true;
    }
    case Kind::group:
        if (!parse_gid(v, &cfg->socket_group))
            return fail(where, "is neither a group name nor a number");
        cfg->has_socket_group = true;
        return true;
    case Kind::uid_list:
        cfg->has_allow_list = true;
        cfg->allow_uids.clear();
        for (const std::string &item : split_items(values)) {
            uid_t uid = 0;
            if (!parse_uid(item.c_str(), &uid))
                return fail(where + " (" + item + ")",
                            "is neither a user name nor a number");
            cfg->allow_uids.push_back(uid);
        }
        return true;
    case Kind::gid_list:
        cfg->has_allow_list = true;
        cfg->allow_gids.clear();
        for (const std::string &item : split_items(values)) {
            gid_t gid = 0;
            if (!parse_gid(item.c_str(), &gid))
                return fail(where + " (" + item + ")",
                            "is neither a group name nor a number");
            cfg->allow_gids.push_back(gid);
        }
        return true;
    case Kind::size:
        if (!parse_size(v, &(cfg->*s.number)))
            return fail(where, "must be a byte count (K or M suffix allowed) "
                               "of at most 268369852 bytes");
        return true;
    case Kind::count: {
        if (!parse_long(v, static_cast<long>(s.min), static_cast<long>(s.max),
                        &n)) {
            std::string why = "must be a number from " + std::to_string(s.min) +
                              " to " + std::to_string(s.max);
            return fail(where, why.c_str());
        }
        cfg->*s.number = static_cast<size_t>(n);
        return true;
    }
    case Kind::qos:
        if (!parse_long(v, 0, 2, &n))
            return fail(where, "must be 0, 1 or 2");
        cfg->max_qos = static_cast<int>(n);
        return true;
    case Kind::log_level:
        if (!level_from_name(v, &cfg->log_level))
            return fail(where, "must be error, warning, notice or info");
        return true;
    case Kind::store_size:
        if (!parse_store_size(v, &cfg->store_max_bytes))
            return fail(where, "must be a byte count from 1 to 1T (K, M or G "
                               "suffix allowed)");
        return true;
    case Kind::boolean:
        if (std::strcmp(v, "true") == 0 || std::strcmp(v, "1") == 0)
            cfg->store_qos0 = true;
        else if (std::strcmp(v, "false") == 0 || std::strcmp(v, "0") == 0)
            cfg->store_qos0 = false;
        else
            return fail(where, "must be true or false");
        return true;
    case Kind::store_full:
        if (std::strcmp(v, "refuse") == 0)
            cfg->store_drop_oldest = false;
        else if (std::strcmp(v, "drop-oldest") == 0)
            cfg->store_drop_oldest = true;
        else
            return fail(where, "must be refuse or drop-oldest");
        return true;
    }
    return false;
}

bool repeatable(const Setting &s)
{
    return s.kind == Kind::uid_list || s.kind == Kind::gid_list;
}

// Reads the [vantord] group of a key file into *cfg. A key vantord does not
// know is an error: a misspelt allow-uid must not silently open access.
bool load_key_file(const char *path, Config *cfg)
{
    std::unique_ptr<GKeyFile, KeyFileDeleter> kf(g_key_file_new());
    g_key_file_set_list_separator(kf.get(), ';');
    GError *err = nullptr;
    if (!g_key_file_load_from_file(kf.get(), path, G_KEY_FILE_NONE, &err)) {
        std::string why = err->message;
        g_error_free(err);
        return fail(path, why.c_str());
    }
    cfg->config_file = path;

    gsize ngroups = 0;
    GStrv groups(g_key_file_get_groups(kf.get(), &ngroups));
    for (gsize i = 0; i < ngroups; i++) {
        if (std::strcmp(groups.get()[i], kGroup) != 0)
            return fail(std::string(path) + ": group [" + groups.get()[i] + "]",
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
            return fail(where, "is not a vantord setting");

        GStr raw(g_key_file_get_string(kf.get(), kGroup, key, &err));
        if (raw == nullptr) {
            std::string why = err->message;
            g_error_free(err);
            return fail(where, why.c_str());
        }
        char *one[] = {raw.get(), nullptr};
        if (!apply(*s, where, one, cfg))
            return false;
    }
    return true;
}

} // namespace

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
    // Every option is taken as text and converted here rather than by
    // GOption, so that "not given" can be told from a default and the key
    // file can lose to the command line setting by setting.
    char *values[kSettingCount] = {};
    char **lists[kSettingCount] = {};
    char *config_path = nullptr;
    gboolean help = FALSE;
    gboolean version = FALSE;
    // Taken before GOption reorders argv.
    cfg->args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);

    std::vector<GOptionEntry> entries;
    for (size_t i = 0; i < kSettingCount; i++) {
        const Setting &s = kSettings[i];
        GOptionEntry e = {};
        e.long_name = s.name;
        e.description = s.help;
        e.arg_description = s.arg;
        if (repeatable(s)) {
            e.arg = G_OPTION_ARG_FILENAME_ARRAY;
            e.arg_data = &lists[i];
        } else {
            e.arg = G_OPTION_ARG_FILENAME;
            e.arg_data = &values[i];
        }
        entries.push_back(e);
    }
    entries.push_back({"config", 0, 0, G_OPTION_ARG_FILENAME, &config_path,
                       "key file to read (default /etc/vantord.conf when it "
                       "exists)",
                       "FILE"});
    entries.push_back({"help", 'h', 0, G_OPTION_ARG_NONE, &help,
                       "show this help and exit", nullptr});
    entries.push_back({"version", 0, 0, G_OPTION_ARG_NONE, &version,
                       "show the version and exit", nullptr});
    entries.push_back({});

    std::unique_ptr<GOptionContext, ContextDeleter> ctx(g_option_context_new(
        "- publish MQTT messages for local clients of libvantor"));
    // Help is printed here rather than by GOption, which would exit() from
    // inside the parser.
    g_option_context_set_help_enabled(ctx.get(), FALSE);
    g_option_context_add_main_entries(ctx.get(), entries.data(), nullptr);
    g_option_context_set_description(ctx.get(), kDescription);

    auto release = [&]() {
        for (size_t i = 0; i < kSettingCount; i++) {
            g_free(values[i]);
            g_strfreev(lists[i]);
        }
        g_free(config_path);
    };

    GError *err = nullptr;
    if (!g_option_context_parse(ctx.get(), &argc, &argv, &err)) {
        std::fprintf(stderr, "vantord: %s (see --help)\n", err->message);
        g_error_free(err);
        release();
        return 2;
    }
    if (help) {
        GStr text(g_option_context_get_help(ctx.get(), TRUE, nullptr));
        std::fputs(text.get(), stdout);
        release();
        return 0;
    }
    if (version) {
        std::printf("vantord %s\n", VANTORD_VERSION);
        release();
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "vantord: unexpected argument %s (see --help)\n",
                     argv[1]);
        release();
        return 2;
    }

    bool ok = true;
    if (config_path != nullptr)
        ok = load_key_file(config_path, cfg);
    else if (reload.file != nullptr)
        ok = load_key_file(reload.file, cfg);
    else if (access(kDefaultConfigFile, F_OK) == 0)
        ok = load_key_file(kDefaultConfigFile, cfg);

    for (size_t i = 0; ok && i < kSettingCount; i++) {
        const Setting &s = kSettings[i];
        std::string where = std::string("option --") + s.name;
        if (lists[i] != nullptr) {
            ok = apply(s, where, lists[i], cfg);
        } else if (values[i] != nullptr) {
            char *one[] = {values[i], nullptr};
            ok = apply(s, where, one, cfg);
        }
    }
    release();
    if (!ok)
        return 2;

    // An allow list that was given but names nobody would, read as "no
    // list", let everybody in.
    if (cfg->has_allow_list && cfg->allow_uids.empty() &&
        cfg->allow_gids.empty())
        return fail("allow-uid/allow-gid",
                    "an empty list allows nobody; name a user or group, or "
                    "leave both settings out to allow every local user"),
               2;
    if (cfg->max_connections_per_uid > cfg->max_connections)
        cfg->max_connections_per_uid = cfg->max_connections;
    if (ipc_url_path(cfg->listen).empty())
        return fail("option --listen", "must be an ipc:// endpoint"), 2;

    // Settings that only make sense together.
    bool tls = !cfg->cafile.empty() || !cfg->capath.empty() ||
               !cfg->certfile.empty() || !cfg->keyfile.empty();
    if (tls && cfg->cafile.empty() && cfg->capath.empty())
        return fail("TLS", "needs --cafile or --capath"), 2;
    if (cfg->certfile.empty() != cfg->keyfile.empty())
        return fail("TLS", "--certfile and --keyfile go together"), 2;
    if (!cfg->password_file.empty() && cfg->username.empty())
        return fail("option --password-file", "needs --username"), 2;
    // What libmosquitto would refuse only when it connects, or report
    // unclearly, or retry for ever.
    if (!check_mqtt_string("--client-id", cfg->client_id) ||
        !check_mqtt_string("--username", cfg->username) ||
        !check_tls_files(*cfg))
        return 2;
    // Last: the password is in memory only once everything else is fine.
    if (!cfg->password_file.empty() && !read_password(cfg))
        return 2;
    return -1;
}

bool config_reload(const Config &running, Config *fresh, std::string *why,
                   std::vector<std::string> *warnings)
{
    // GOption reorders the pointers; the strings stay the copy's.
    std::vector<std::string> copy = running.args;
    std::vector<char *> argv = {const_cast<char *>("vantord")};
    for (std::string &a : copy)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    why->clear();
    reload = Reload{running.config_file.empty() ? nullptr
                                                : running.config_file.c_str(),
                    why, warnings};
    int status =
        config_load(static_cast<int>(argv.size() - 1), argv.data(), fresh);
    reload = Reload{};
    if (status == -1)
        return true;
    if (why->empty())
        *why = "the settings cannot be used";
    return false;
}

namespace
{

template <typename Id> std::string ids_text(const std::vector<Id> &ids)
{
    if (ids.empty())
        return "(none)";
    std::string s;
    for (Id id : ids)
        s += (s.empty() ? "" : ",") + std::to_string(id);
    return s;
}

// A setting's value in cfg as the log shows it; the password is never
// shown, and compared apart.
std::string value_text(const Setting &s, const Config &c)
{
    switch (s.kind) {
    case Kind::text:
        return (c.*s.text).empty() ? "(none)" : c.*s.text;
    case Kind::port:
        return std::to_string(c.broker_port);
    case Kind::keepalive:
        return std::to_string(c.keepalive);
    case Kind::mqtt_version:
        return c.mqtt5 ? "5" : "3.1.1";
    case Kind::mode: {
        char text[8];
        std::snprintf(text, sizeof text, "%04o",
                      static_cast<unsigned>(c.socket_mode));
        return text;
    }
    case Kind::group:
        return c.has_socket_group ? std::to_string(c.socket_group) : "(none)";
    case Kind::uid_list:
        return ids_text(c.allow_uids);
    case Kind::gid_list:
        return ids_text(c.allow_gids);
    case Kind::size:
    case Kind::count:
        return std::to_string(c.*s.number);
    case Kind::qos:
        return std::to_string(c.max_qos);
    case Kind::log_level:
        return level_name(c.log_level);
    case Kind::store_size:
        return std::to_string(c.store_max_bytes);
    case Kind::boolean:
        return c.store_qos0 ? "true" : "false";
    case Kind::store_full:
        return c.store_drop_oldest ? "drop-oldest" : "refuse";
    }
    return {};
}

} // namespace

std::vector<SettingChange> config_changes(const Config &before,
                                          const Config &after)
{
    std::vector<SettingChange> changes;
    for (const Setting &s : kSettings) {
        SettingChange c;
        c.name = s.name;
        c.in_place = s.kind == Kind::uid_list || s.kind == Kind::gid_list ||
                     s.kind == Kind::log_level;
        if (std::strcmp(s.name, "password-file") == 0) {
            // The path may stay while the password in the file changes.
            if (before.password_file != after.password_file ||
                before.has_password != after.has_password ||
                before.password != after.password)
                changes.push_back(c);
            continue;
        }
        c.before = value_text(s, before);
        c.after = value_text(s, after);
        if (c.before != c.after)
            changes.push_back(std::move(c));
    }
    return changes;
}

} // namespace vantord
