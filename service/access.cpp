#include "access.h"

#include <algorithm>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace vantord
{

namespace
{

constexpr std::chrono::seconds kGroupsFor{60};
// Bounds the cache should a peer come with many uids (user namespaces).
constexpr size_t kMaxCachedUsers = 4096;

} // namespace

Access::Access(const Config &config)
    : uids_(config.allow_uids), gids_(config.allow_gids)
{
}

UserEntry look_up_user(uid_t uid)
{
    UserEntry u;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd *found = nullptr;
    while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (found == nullptr)
        return u;
    u.found = true;
    u.name = pw.pw_name;
    int n = 64;
    for (int tries = 0; tries < 8; tries++) {
        u.groups.resize(static_cast<size_t>(n));
        int want = n;
        if (getgrouplist(pw.pw_name, pw.pw_gid, u.groups.data(), &want) >= 0) {
            u.groups.resize(static_cast<size_t>(want));
            break;
        }
        if (want <= n)
            want = n * 2;
        n = want;
        u.groups.clear();
    }
    return u;
}

const std::vector<gid_t> &Access::groups_of(uid_t uid, Time now)
{
    auto it = groups_.find(uid);
    if (it != groups_.end() && now - it->second.looked_up < kGroupsFor)
        return it->second.gids;
    if (groups_.size() >= kMaxCachedUsers)
        groups_.clear();

    Groups g{now, look_up_user(uid).groups};
    return groups_[uid] = std::move(g), groups_[uid].gids;
}

bool Access::allowed(const Peer &peer, Time now)
{
    if (!restricted())
        return true;
    if (std::find(uids_.begin(), uids_.end(), peer.uid) != uids_.end())
        return true;
    if (gids_.empty())
        return false;
    if (std::find(gids_.begin(), gids_.end(), peer.gid) != gids_.end())
        return true;
    for (gid_t g : groups_of(peer.uid, now)) {
        if (std::find(gids_.begin(), gids_.end(), g) != gids_.end())
            return true;
    }
    return false;
}

} // namespace vantord
