// Who may talk to vantord. With allow-uid or allow-gid given, a peer is
// allowed when its uid is listed, or its primary group, or any group the
// user database lists for its uid. The check runs once per connection, at
// accept, on the credentials the kernel took when the peer connected; a
// connection keeps its verdict when the lists change.
#ifndef VANTORD_ACCESS_H
#define VANTORD_ACCESS_H

#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "config.h"
#include "loop.h"

namespace vantord
{

struct Peer {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};

// What the user database says of a uid: its name, and the groups it lists
// for it (its primary group among them). May block (NSS): callers cache
// it.
struct UserEntry {
    bool found = false;
    std::string name;
    std::vector<gid_t> groups;
};
UserEntry look_up_user(uid_t uid);

class Access
{
  public:
    explicit Access(const Config &config);

    bool restricted() const
    {
        return !uids_.empty() || !gids_.empty();
    }

    // Whether peer may use the service. now bounds how long a user's
    // groups are remembered.
    bool allowed(const Peer &peer, Time now);

    // New lists (a reload): for the peers checked from now on; both empty
    // allow everybody.
    void replace(const std::vector<uid_t> &uids, const std::vector<gid_t> &gids)
    {
        uids_ = uids;
        gids_ = gids;
    }

  private:
    // The groups the user database lists for a uid, looked up at most
    // once a minute: the lookup may be slow (NSS), connections are many.
    const std::vector<gid_t> &groups_of(uid_t uid, Time now);

    struct Groups {
        Time looked_up;
        std::vector<gid_t> gids;
    };

    std::vector<uid_t> uids_;
    std::vector<gid_t> gids_;
    std::unordered_map<uid_t, Groups> groups_;
};

} // namespace vantord

#endif
