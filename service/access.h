// Who may talk to vantord. With --allow-uid or --allow-gid given, each new
// connection's peer credentials are checked before the connection joins the
// socket, and a peer on neither list is disconnected.
#ifndef VANTORD_ACCESS_H
#define VANTORD_ACCESS_H

#include <chrono>
#include <map>
#include <string>
#include <mutex>
#include <vector>

#include <sys/types.h>

#include <nng/nng.h>

#include "config.h"

namespace vantord
{

class Access
{
  public:
    explicit Access(const Config &config);

    // Registers the check for sock's new connections; returns an nng error.
    int install(nng_socket sock);

    // Whether a peer with these credentials may connect.
    bool allowed(uid_t uid, gid_t gid) const;

  private:
    static void on_pipe(nng_pipe pipe, nng_pipe_ev ev, void *self);
    void refuse(nng_pipe pipe, const char *who);

    std::vector<uid_t> uids_;
    std::vector<gid_t> gids_;

    // A refused client's socket redials many times a second: log each
    // peer once a minute, not each attempt.
    std::mutex mu_;
    std::map<std::string, std::chrono::steady_clock::time_point> logged_;
};

} // namespace vantord

#endif
