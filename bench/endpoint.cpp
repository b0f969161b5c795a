#include "endpoint.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace vantor::bench
{

namespace
{

// The tmpfs of scripts/run-isolated.sh carries this source name.
constexpr const char *kIsolatedSource = "vantor-test";

bool run_is_private()
{
    // mountinfo: id parent major:minor root mountpoint options ... - type
    // source superoptions. The last mount on /run is the one in effect.
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    bool is_private = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (point != "/run")
            continue;
        auto dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        is_private = type == "tmpfs" && source == kIsolatedSource;
    }
    return is_private;
}

} // namespace

bool prepare_private_run()
{
    if (!run_is_private()) {
        std::fprintf(stderr,
                     "refusing to listen on /run/vantord: /run is not "
                     "private; run me through scripts/run-isolated.sh\n");
        return false;
    }
    if (mkdir("/run/vantord", 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "mkdir /run/vantord: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace vantor::bench
