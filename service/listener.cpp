#include "listener.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "log.h"

namespace vantord
{

namespace
{

// The socket file's path for an ipc:// (or unix://) URL, else empty.
std::string ipc_path(const std::string &url)
{
    for (const char *scheme : {"ipc://", "unix://"}) {
        size_t n = std::strlen(scheme);
        if (url.compare(0, n, scheme) == 0)
            return url.substr(n);
    }
    return {};
}

// /run/vantord exists when systemd made it (RuntimeDirectory); started by
// hand, vantord makes it itself.
bool make_parent(const std::string &path)
{
    char *dir = g_path_get_dirname(path.c_str());
    int rc = g_mkdir_with_parents(dir, 0755);
    int err = errno;
    if (rc != 0)
        log(Level::error, "cannot create %s: %s", dir, std::strerror(err));
    g_free(dir);
    return rc == 0;
}

} // namespace

bool listener_start(nng_socket sock, const Config &config, nng_listener *out)
{
    const std::string &url = config.listen;
    std::string path = ipc_path(url);
    if (path.empty() && (config.has_socket_group || config.socket_mode != 0660))
        log(Level::warning,
            "%s is not an ipc:// endpoint: --socket-mode and "
            "--socket-group do not apply",
            url.c_str());
    if (!path.empty() && !make_parent(path))
        return false;

    nng_listener l;
    int rv = nng_listener_create(&l, sock, url.c_str());
    if (rv != 0) {
        log(Level::error, "cannot listen on %s: %s", url.c_str(),
            nng_strerror(rv));
        return false;
    }
    // nng sets the mode between bind and listen, before any client can
    // connect; the group can only follow once the file exists.
    if (!path.empty()) {
        rv = nng_listener_set_int(l, NNG_OPT_IPC_PERMISSIONS,
                                  static_cast<int>(config.socket_mode));
        if (rv != 0) {
            log(Level::error, "cannot set the mode of %s: %s", path.c_str(),
                nng_strerror(rv));
            nng_listener_close(l);
            return false;
        }
    }
    rv = nng_listener_start(l, 0);
    if (rv != 0) {
        log(Level::error, "cannot listen on %s: %s", url.c_str(),
            nng_strerror(rv));
        nng_listener_close(l);
        return false;
    }
    if (!path.empty() && config.has_socket_group &&
        chown(path.c_str(), static_cast<uid_t>(-1), config.socket_group) != 0) {
        log(Level::error, "cannot give %s the group %u: %s", path.c_str(),
            static_cast<unsigned>(config.socket_group), std::strerror(errno));
        nng_listener_close(l);
        return false;
    }
    *out = l;
    return true;
}

} // namespace vantord
