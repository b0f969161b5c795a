// Vantor_diagnose: why a process cannot reach vantord, in words. The
// library's texts name the step that failed ("Initialization fails",
// "Receiving fails"); the socket file tells why: it is missing, nobody
// listens on it, or this user may not use it. Where the file shows nothing
// wrong, vantord itself is asked (one status request, within kAskWaitMs
// each way) whether its allow lists let this process in. These are the
// words vantor-pub and vantor-status print too; they live here alone.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "exchange.h"
#include "handle.h"
#include "msg.h"
#include "replies.h"
#include "vantor.h"
#include "wire.h"

using namespace vantor::client;

namespace
{

std::string group_name(gid_t gid)
{
    const struct group *gr = getgrgid(gid);
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

std::string user_name(uid_t uid)
{
    const struct passwd *pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

// Whether this process has gid among its groups, as access(2) sees them.
bool has_group(gid_t gid)
{
    if (getgid() == gid)
        return true;
    int n = getgroups(0, nullptr);
    if (n <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = getgroups(n, groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) !=
                        groups.begin() + n;
}

// This user may not use path (the socket, or a directory on the way to
// it), whose group would let it in with group_bit set.
std::string permission_denied(const std::string &path, const struct stat &st,
                              mode_t group_bit)
{
    std::string text = "permission denied on " + path;
    std::string group = group_name(st.st_gid);
    if ((st.st_mode & group_bit) != 0 && !has_group(st.st_gid))
        return text + ": it belongs to group " + group + "; join it (adduser " +
               user_name(getuid()) + " " + group + ") and log in again";
    // Joining the group would not help (its mode leaves the group out, or
    // this user is in it already): the file's owner and mode decide.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(st.st_mode & 07777));
    return text + ": mode " + mode + ", owner " + user_name(st.st_uid) +
           ", group " + group;
}

// The first directory on the way to path that this user may not search,
// as a text about it; empty when there is none.
std::string blocked_directory(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        struct stat st;
        if (access(dir.c_str(), X_OK) != 0 && errno == EACCES &&
            stat(dir.c_str(), &st) == 0)
            return permission_denied(dir, st, S_IXGRP);
    }
    return {};
}

// Whether a socket file is left where nobody listens any more (vantord
// was killed). A connection that does get through is closed at once; it
// cannot block, the socket is non-blocking.
bool nobody_listens(const char *path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path)
        return false;
    std::strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int rc =
        connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    int err = errno;
    close(fd);
    return rc != 0 && err == ECONNREFUSED;
}

// What the socket file at path shows, for example "vantord is not
// running: no socket at PATH", or which group this user would have to
// join to use it. Empty when it shows nothing wrong. Whether anybody
// listens on it is asked only when nng's dial fails: nng's listener can
// stall a while on a connection closed in its handshake, which would hold
// up the dial right after it.
std::string socket_cause(const char *path)
{
    std::string where = path;
    struct stat st;
    if (lstat(path, &st) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return "vantord is not running: no socket at " + where;
        if (err == EACCES) {
            std::string blocked = blocked_directory(where);
            if (!blocked.empty())
                return blocked;
        }
        return "cannot look at " + where + ": " + std::strerror(err);
    }
    if (!S_ISSOCK(st.st_mode))
        return "vantord is not running: " + where + " is not a socket";
    if (access(path, W_OK) != 0 && errno == EACCES)
        return permission_denied(where, st, S_IWGRP);
    return {};
}

std::string left_behind(const std::string &where)
{
    return "vantord is not running: nothing listens on " + where +
           " (a socket file left behind)";
}

// How long vantord may take to take the status request, and to answer it.
constexpr nng_duration kAskWaitMs = 500;

// vantord's answer to a status request, once the socket file looks fine:
// VANTOR_FAILED when nobody listens on it, VANTOR_OK when it answers,
// VANTOR_REJECTED with its words when its allow lists leave this process
// out; VANTOR_OK too, with words saying
// so, when it does not answer in time: the cause then lies beyond its
// socket.
int ask_vantord(std::string *text)
{
    const std::string where = vantor::wire::kServicePath;
    if (!check_process(nullptr).ok()) {
        if (nobody_listens(where.c_str())) {
            *text = left_behind(where);
            return VANTOR_FAILED;
        }
        *text = "vantord may be running, but this process is a fork() of "
                "one that uses nng and cannot ask it";
        return VANTOR_OK;
    }
    note_nng_user();
    // A handle of its own, so that its socket closes as every handle's
    // does: within a bound when a late answer may still arrive.
    Vantor *h = Vantor_new();
    auto done = [h](int result) {
        destroy_handle(h);
        return result;
    };
    if (nng_req0_open(&h->socket) != 0) {
        *text = "vantord listens on " + where + "; it could not be asked";
        return done(VANTOR_OK);
    }
    nng_socket_set_ms(h->socket, NNG_OPT_SENDTIMEO, kAskWaitMs);
    nng_socket_set_ms(h->socket, NNG_OPT_RECVTIMEO, kAskWaitMs);
    if (nng_dial(h->socket, vantor::wire::kServiceUrl, &h->dialer, 0) != 0) {
        if (nobody_listens(where.c_str())) {
            *text = left_behind(where);
            return done(VANTOR_FAILED);
        }
        *text = "vantord listens on " + where + " but cannot be dialled";
        return done(VANTOR_OK);
    }
    Msg request;
    ReplyData data;
    if (empty_request(vantor::wire::kTypeStatus, &request).ok()) {
        Outcome o = exchange(h, std::move(request), Request::send, &data);
        if (data.service_code == vantor::wire::kErrNotAllowed) {
            *text = o.text() != nullptr ? o.text() : "not allowed";
            return done(VANTOR_REJECTED);
        }
        // Any answer but none at all.
        bool unanswered = o.result() == VANTOR_FAILED && o.text() != nullptr &&
                          (std::strcmp(o.text(), "Receiving fails") == 0 ||
                           std::strcmp(o.text(), "Sending fails") == 0);
        if (!unanswered) {
            *text = "vantord is running and answers this process";
            return done(VANTOR_OK);
        }
    }
    *text = "vantord listens on " + where + " but did not answer within " +
            std::to_string(2 * kAskWaitMs) + " ms";
    return done(VANTOR_OK);
}

} // namespace

extern "C" int Vantor_diagnose(char **text)
{
    std::string why;
    int result = VANTOR_FAILED;
    try {
        why = socket_cause(vantor::wire::kServicePath);
        if (why.empty())
            result = ask_vantord(&why);
    } catch (...) {
        why = "Preparation fails: no memory";
    }
    if (text != nullptr)
        *text = g_strdup(why.c_str());
    return result;
}
