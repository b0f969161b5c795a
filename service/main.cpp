// vantord: the local service that owns the MQTT connection for the
// programs that publish through libvantor.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <mosquitto.h>

#include "broker_session.h"
#include "config.h"
#include "log.h"
#include "loop.h"
#include "notify.h"
#include "outbox.h"
#include "reload.h"
#include "server.h"
#include "requests.h"
#include "stats.h"
#include "stats_topic.h"
#include "store.h"

using namespace vantord;

namespace
{

namespace wire = vantor::wire;

// Every publication is answered within its own deadline; this bounds the
// wait for the last answers at shutdown.
constexpr milliseconds kDrainBound{3000};
// Replies already answered get this long to be read by their clients.
constexpr milliseconds kFlushBound{1000};
// And the broker this long to take the DISCONNECT.
constexpr milliseconds kDisconnectBound{2000};

const Answer kStopped = Answer::error(
    wire::kErrUnconfirmed, "vantord stopped before the broker confirmed the "
                           "publication (it may still be delivered)");

// SIGTERM and SIGINT, which stop the loop, and SIGHUP, which reloads:
// read from a signalfd in the loop.
class Signals final : public IoHandler
{
  public:
    Signals(Loop &loop, const sigset_t &set, std::function<void()> hang_up)
        : loop_(loop), hang_up_(std::move(hang_up))
    {
        fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd_ >= 0)
            loop_.watch(fd_, EPOLLIN, this);
    }
    ~Signals()
    {
        loop_.close(fd_, this);
    }
    bool ok() const
    {
        return fd_ >= 0;
    }
    int got() const
    {
        return got_;
    }
    void on_io(uint32_t) override
    {
        signalfd_siginfo info;
        while (read(fd_, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGHUP) {
                if (got_ == 0)
                    hang_up_();
                continue;
            }
            got_ = static_cast<int>(info.ssi_signo);
            loop_.stop();
        }
    }

  private:
    Loop &loop_;
    std::function<void()> hang_up_;
    int fd_ = -1;
    int got_ = 0;
};

// Turns the loop until done() holds or the bound passes.
template <typename Done>
bool turn_until(Loop &loop, milliseconds bound, Done done)
{
    Time until = loop.now() + bound;
    while (!done()) {
        Time now = loop.now();
        if (now >= until)
            return false;
        loop.turn(std::chrono::duration_cast<milliseconds>(until - now));
    }
    return true;
}

int serve(Config &config, const sigset_t &signals)
{
    Loop loop;
    if (!loop.ok()) {
        log(Level::error, "cannot set up the event loop: %s",
            std::strerror(errno));
        return 1;
    }
    Notifier notifier;
    Server *serving = nullptr;
    Outbox *renewing = nullptr;
    Signals sig(loop, signals, [&] {
        if (serving != nullptr)
            reload_settings(config, *serving, notifier,
                            [&](const std::string &why) {
                                if (renewing != nullptr)
                                    renewing->renew_session(why);
                            });
    });
    if (!sig.ok()) {
        log(Level::error, "cannot watch for signals: %s", std::strerror(errno));
        return 1;
    }

    // Opened before anything is served: a store that cannot be used
    // stops vantord rather than letting it take publications it would
    // then have nowhere to keep.
    std::unique_ptr<Store> store;
    if (!config.store_file.empty()) {
        std::string why;
        store = Store::open(config.store_file, &why);
        if (store == nullptr) {
            log(Level::error, "cannot use the store (store-file): %s",
                why.c_str());
            return 1;
        }
        const StoreDepth &d = store->opened_with();
        log(Level::notice,
            "store %s: %llu publications (%llu bytes) to "
            "deliver",
            config.store_file.c_str(),
            static_cast<unsigned long long>(d.messages),
            static_cast<unsigned long long>(d.bytes));
        // The one way a qos 2 publication of the store reaches subscribers
        // twice: a broker that took it before vantord stopped, and vantord
        // gone before it heard so. Which ones, vantord cannot tell.
        if (d.qos2_sent > 0)
            log(Level::warning,
                "store: %llu stored qos 2 publications were being sent to "
                "the broker when vantord stopped; any of them the broker had "
                "taken reaches its subscribers twice",
                static_cast<unsigned long long>(d.qos2_sent));
    }

    OutboxLimits limits;
    limits.max_messages = config.outbox_max_messages;
    limits.max_bytes = config.outbox_max_bytes;
    limits.max_bytes_per_uid = config.outbox_max_bytes_per_uid;
    Stats stats;
    Requests requests(loop, config, stats);
    Outbox outbox(loop, limits, requests);
    if (store != nullptr) {
        StoreLimits sl;
        sl.max_bytes = config.store_max_bytes;
        sl.max_bytes_per_uid = config.store_max_bytes_per_uid;
        sl.max_age_s = static_cast<uint32_t>(config.store_max_age);
        sl.drain_rate = static_cast<uint32_t>(config.store_drain_rate);
        sl.max_attempts = static_cast<uint32_t>(config.store_max_attempts);
        sl.qos0 = config.store_qos0;
        sl.drop_oldest = config.store_drop_oldest;
        outbox.use_store(*store, sl);
        requests.recall(*store,
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    }
    Server server(loop, config, requests, stats);
    BrokerSession session(loop, config, outbox, stats, &notifier);
    outbox.bind(session);
    requests.bind(server, session, outbox);
    StatsTopic stats_topic(loop, config, session, outbox,
                           [&requests] { return requests.stats_json(); });

    Watchdog watchdog(loop);

    // Listening first: a socket that cannot be served stops vantord before
    // it has touched the broker. Ready from then on: clients are answered
    // (not connected, at first) whether the broker is reached or not.
    if (!server.start())
        return 1;
    log(Level::notice, "listening on %s", config.listen.c_str());
    notifier.ready("listening on " + config.listen);
    if (!session.start())
        return 1;
    stats_topic.start();
    serving = &server;
    renewing = &outbox;

    loop.run();
    const char *why = sig.got() == SIGTERM ? "SIGTERM" : "SIGINT";
    log(Level::notice, "stopping on %s", why);
    notifier.stopping(std::string("stopping on ") + why);

    requests.stop_taking();
    // Stored ones already with the broker get the same time to be
    // confirmed, so that they are not sent again at the next start; no
    // more are sent.
    outbox.hold_stored();
    if (!turn_until(loop, kDrainBound, [&] {
            return outbox.unanswered() == 0 && outbox.in_window() == 0;
        }))
        log(Level::warning, "answering publications the broker has not "
                            "confirmed in time");
    outbox.answer_all(kStopped);
    loop.run_due();
    turn_until(loop, kFlushBound, [&] { return server.unsent() == 0; });
    bool disconnected = false;
    session.stop([&] { disconnected = true; });
    turn_until(loop, kDisconnectBound, [&] { return disconnected; });
    server.stop_listening();
    server.close_all();
    loop.run_due();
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
    log_set_level(config.log_level);

    // Blocked before any thread exists, so that only the signalfd sees
    // them; the broker session's connector thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A broker or client that hangs up mid-write must not kill us.
    std::signal(SIGPIPE, SIG_IGN);

    mosquitto_lib_init();
    status = serve(config, signals);
    mosquitto_lib_cleanup();
    return status;
}
