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

std::string service_dir()
{
    std::string path = wire::kServicePath;
    return path.substr(0, path.rfind('/'));
}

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

std::string beside_service(const char *name)
{
    return "ipc://" + service_dir() + "/" + name;
}

bool prepare_private_run()
{
    const std::string dir = service_dir();
    if (!run_is_private()) {
        std::fprintf(stderr,
                     "refusing to listen on %s: /run is not "
                     "private; run me through scripts/run-isolated.sh\n",
                     dir.c_str());
        return false;
    }
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "mkdir %s: %s\n", dir.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace vantor::bench
