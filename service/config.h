// vantord's settings: built-in defaults, then a key file, then the command
// line, each later source winning over the earlier ones.
#ifndef VANTORD_CONFIG_H
#define VANTORD_CONFIG_H

#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vantord
{

constexpr const char *kDefaultListen = "ipc:///run/vantord/.reqsock";
constexpr const char *kDefaultConfigFile = "/etc/vantord.conf";
constexpr size_t kDefaultMaxPayload = 1024 * 1024;
// The largest payload an MQTT PUBLISH can carry next to a topic of the
// longest allowed length, its packet id and some properties.
constexpr size_t kLimitMaxPayload = 268435455 - 65535 - 2 - 2 - 64;

struct Config {
    std::string listen = kDefaultListen;
    std::string broker_host = "127.0.0.1";
    int broker_port = 1883;
    std::string client_id; // empty: libmosquitto makes one up
    int keepalive = 60;
    bool mqtt5 = false; // MQTT 3.1.1 unless 5 is asked for
    std::string cafile;
    std::string capath;
    std::string certfile;
    std::string keyfile;
    std::string username;
    // Read from --password-file; never printed, wiped by the destructor.
    std::string password;
    bool has_password = false;
    mode_t socket_mode = 0660;
    bool has_socket_group = false;
    gid_t socket_group = 0;
    std::vector<uid_t> allow_uids;
    std::vector<gid_t> allow_gids;
    size_t max_payload = kDefaultMaxPayload;
    std::string config_file; // the key file that was read, if any

    Config() = default;
    Config(const Config &) = delete;
    Config &operator=(const Config &) = delete;
    ~Config();
};

// Fills *config from argv and the key file. Returns -1 when vantord should
// go on, or the exit status to leave with: 0 after --help, 2 after a
// setting that cannot be used (already reported on stderr).
int config_load(int argc, char **argv, Config *config);

} // namespace vantord

#endif
