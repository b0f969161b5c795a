#include "access.h"

#include <algorithm>
#include <cstdio>

#include "log.h"

namespace vantord
{

namespace
{

constexpr std::chrono::seconds kLogEvery{60};

} // namespace

Access::Access(const Config &config)
    : uids_(config.allow_uids), gids_(config.allow_gids)
{
}

int Access::install(nng_socket sock)
{
    if (uids_.empty() && gids_.empty())
        return 0;
    return nng_pipe_notify(sock, NNG_PIPE_EV_ADD_PRE, on_pipe, this);
}

bool Access::allowed(uid_t uid, gid_t gid) const
{
    if (uids_.empty() && gids_.empty())
        return true;
    return std::find(uids_.begin(), uids_.end(), uid) != uids_.end() ||
           std::find(gids_.begin(), gids_.end(), gid) != gids_.end();
}

void Access::on_pipe(nng_pipe pipe, nng_pipe_ev, void *obj)
{
    auto *self = static_cast<Access *>(obj);
    uint64_t uid = 0;
    uint64_t gid = 0;
    uint64_t pid = 0;
    // Only IPC connections carry credentials; a peer without them cannot
    // be on a list and is refused.
    if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &uid) != 0 ||
        nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_GID, &gid) != 0) {
        self->refuse(pipe, "a peer without credentials (not IPC)");
        return;
    }
    if (self->allowed(static_cast<uid_t>(uid), static_cast<gid_t>(gid)))
        return;
    nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_PID, &pid);
    char who[96];
    std::snprintf(who, sizeof who, "uid %llu gid %llu (pid %llu)",
                  static_cast<unsigned long long>(uid),
                  static_cast<unsigned long long>(gid),
                  static_cast<unsigned long long>(pid));
    self->refuse(pipe, who);
}

void Access::refuse(nng_pipe pipe, const char *who)
{
    // Closing the pipe here keeps it from ever joining the socket, so it
    // cannot deliver a single request.
    nng_pipe_close(pipe);

    // The pid changes with each client process; the log is per credential.
    std::string key(who);
    key = key.substr(0, key.find(" (pid"));
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = logged_.find(key);
        if (it != logged_.end() && now - it->second < kLogEvery)
            return;
        logged_[key] = now;
    }
    log(Level::warning,
        "refused a connection from %s: not allowed by --allow-uid or "
        "--allow-gid",
        who);
}

} // namespace vantord
