/*
 * Starts a mosquitto broker and a vantord as child processes and returns from each constructor
 * once the process is usable. A broker picks a free loopback port, writes its configuration to a
 * temporary directory and is probed by connecting; vantord is given that port and is probed
 * through the client library's status call. So a Broker must be up before a Vantord is made from
 * it. A failed start throws with the process's log in the message.
 */
#include "services.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vantor.h"

namespace
{

sockaddr_in loopback(int port)
{
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A port nobody listens on right now; the broker may still lose it to
// another process before it binds, so starting is retried.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    bool ok =
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Opens a new handle for each query and deletes it on failure too; status is filled in when true
// is returned.
bool service_status(VantorStatus *status)
{
    Vantor *handle = Vantor_new();
    bool ok = Vantor_init(handle, nullptr) == VANTOR_OK &&
              Vantor_get_status(handle, status, nullptr) == VANTOR_OK;
    Vantor_delete(handle);
    return ok;
}

} // namespace

Broker::Broker()
{
    // Each attempt takes a new port and rewrites the configuration, so a port lost to another
    // process does not spoil the next one.
    for (int attempt = 0; attempt < 5; attempt++) {
        if (try_start())
            return;
    }
    throw std::runtime_error("mosquitto does not start: " +
                             read_file(dir_.file("mosquitto.log")));
}

bool Broker::try_start()
{
    port_ = free_port();
    // Started as root, mosquitto would drop to its own user unless told to
    // stay who we are.
    passwd *pw = getpwuid(geteuid());
    std::string conf = dir_.write(
        "mosquitto.conf", "listener " + std::to_string(port_) +
                              " 127.0.0.1\n"
                              "allow_anonymous true\n"
                              "persistence false\n"
                              "user " +
                              (pw != nullptr ? pw->pw_name : "root") + "\n");
    child_.start({MOSQUITTO_PATH, "-c", conf}, dir_.file("mosquitto.log"));
    // An early exit of the broker ends the wait at once. The second running() check then tells
    // that from success, even if some other process accepts on the port.
    return eventually([this] { return !child_.running() || accepts(port_); },
                      milliseconds(10000)) &&
           child_.running();
}

void Broker::stop()
{
    child_.stop();
}

Vantord::Vantord(const Broker &broker, const std::vector<std::string> &extra)
{
    // An empty key file keeps a machine's /etc/vantord.conf out of the test.
    std::vector<std::string> argv = {
        VANTORD_PATH, "--config", dir_.write("vantord.conf", ""),
        "--broker-port", std::to_string(broker.port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_.start(argv, dir_.file("vantord.log"));
    VantorStatus status = {};
    bool ready = eventually([&] {
        return !child_.running() ||
               (service_status(&status) && status.flag1 && status.flag2);
    });
    if (!ready || !child_.running())
        throw std::runtime_error("vantord is not ready: " + log());
}

bool wait_connected(bool connected, milliseconds bound)
{
    return eventually(
        [&] {
            // A query that fails matches neither value, so waiting for false also needs a vantord
            // that answers.
            VantorStatus status = {};
            return service_status(&status) && bool(status.flag1) == connected;
        },
        bound);
}
