// vantord: the local service that owns the MQTT connection for the
// programs that publish through libvantor.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <pthread.h>

#include <mosquitto.h>

#include "broker.h"
#include "config.h"
#include "dedup.h"
#include "inflight.h"
#include "log.h"
#include "replier.h"
#include "requests.h"

using namespace vantord;

namespace
{

// nng has no way to flush a socket before closing it; replies queued just
// before are written within microseconds, and this pause covers them.
constexpr std::chrono::milliseconds kReplyLinger{200};

// Bounds the wait for confirmations at shutdown: every publication is
// answered within its own confirmation timeout, so this is a backstop.
constexpr std::chrono::milliseconds kDrainTimeout =
    Inflight::kConfirmTimeout + std::chrono::milliseconds(500);

// How long the service socket's close may take at shutdown.
constexpr std::chrono::milliseconds kCloseBound{2000};

const Answer kStopped = Answer::error(
    kErrUnconfirmed, "vantord stopped before the broker confirmed the "
                     "publication (it may still be delivered)");

int serve(const Config &config, const sigset_t &signals)
{
    Dedup dedup;
    Replier replier(dedup);
    Inflight inflight(replier);
    Broker broker(config, inflight);
    Requests requests(config, broker, inflight, dedup, replier);

    // Listening first: a socket that cannot be served stops vantord before
    // it has touched the broker.
    inflight.start();
    if (!requests.start() || !broker.start())
        return 1;
    log(Level::notice, "listening on %s", config.listen.c_str());

    int sig = 0;
    sigwait(&signals, &sig);
    log(Level::notice, "stopping on %s", sig == SIGTERM ? "SIGTERM" : "SIGINT");

    requests.stop_taking();
    if (!inflight.wait_empty(std::chrono::steady_clock::now() + kDrainTimeout))
        log(Level::warning, "answering publications the broker has not "
                            "confirmed in time");
    inflight.fail_all(kStopped);
    inflight.stop();
    std::this_thread::sleep_for(kReplyLinger);
    broker.stop();
    if (!requests.close_within(kCloseBound)) {
        // nng 1.5.2's socket close can wait forever on a connection whose
        // peer stopped reading. Every publication has been answered and
        // the broker left by now, so nothing is lost by not waiting; but
        // nng's threads still use the socket, so nothing may be torn down.
        log(Level::warning, "the service socket did not close within %lld "
                            "ms; exiting without waiting for it",
            static_cast<long long>(kCloseBound.count()));
        log(Level::notice, "stopped");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    log(Level::notice, "stopped");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    log_init();
    Config config;
    int status = config_load(argc, argv, &config);
    if (status >= 0)
        return status;

    // Blocked before any thread exists, so that every thread inherits the
    // mask and the signals reach only sigwait in serve().
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A broker or client that hangs up mid-write must not kill us.
    std::signal(SIGPIPE, SIG_IGN);

    mosquitto_lib_init();
    status = serve(config, signals);
    mosquitto_lib_cleanup();
    return status;
}
