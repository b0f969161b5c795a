// Faults vantord must survive while the client library keeps it busy: the
// broker going away and coming back, a flood of clients that come and go,
// a client that sends and never reads, and requests at the size limit. A
// real mosquitto and vantord run as child processes (tests/service's
// harness); every case ends with vantord exiting cleanly, which under the
// sanitizers also checks it for leaks.
#include <gtest/gtest.h>

#include <glib.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "vantor.h"

namespace
{

using namespace vt;
using std::chrono::seconds;

// Asynchronous publishes on one handle with at most `window` in flight,
// each outcome counted by job, and by result.
class Load
{
  public:
    Load(Vantor *handle, size_t window) : handle_(handle), window_(window) {}

    // Starts publish number i once a place in the window is free; false
    // when none freed within the bound, that is, when outcomes stopped.
    bool publish(int qos)
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, seconds(20),
                          [&] { return started_ - done_ < window_; }))
            return false;
        size_t id = started_++;
        outcomes_.push_back(0);
        lock.unlock();
        // The tag is the job's number; it outlives every callback.
        int rc = Vantor_publish_async(
            handle_, "load/t", "payload", 7, qos, false, &Load::callback,
            reinterpret_cast<void *>(tag(id)), nullptr);
        if (rc != VANTOR_OK) {
            record(id, -2); // the start itself failed
        }
        return true;
    }

    // Waits until every started publish has its outcome.
    bool settle()
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, seconds(30),
                            [&] { return done_ == started_; });
    }

    size_t done()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return done_;
    }

    // Outcomes so far, by result.
    std::map<int, size_t> counts()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return counts_;
    }

    // Jobs that got other than exactly one outcome.
    size_t not_exactly_once()
    {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (int k : outcomes_)
            n += k != 1;
        return n;
    }

  private:
    // The job's number with this object, packed for user_data.
    struct Tag {
        Load *load;
        size_t id;
    };
    Tag *tag(size_t id)
    {
        std::lock_guard<std::mutex> lock(mu_);
        tags_.push_back(std::make_unique<Tag>(Tag{this, id}));
        return tags_.back().get();
    }

    static void callback(int result, void *user_data)
    {
        auto *t = static_cast<Tag *>(user_data);
        t->load->record(t->id, result);
    }

    void record(size_t id, int result)
    {
        std::lock_guard<std::mutex> lock(mu_);
        outcomes_[id]++;
        counts_[result]++;
        done_++;
        cv_.notify_all();
    }

    Vantor *handle_;
    size_t window_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t started_ = 0, done_ = 0;
    std::vector<int> outcomes_; // by job
    std::map<int, size_t> counts_;
    std::vector<std::unique_ptr<Tag>> tags_;
};

// Runs publishes through load until `until` says to stop; false when
// outcomes stopped, when vantord is gone, or when `until` did not hold
// within the bound. A vantord that died leaves the client with timeouts
// alone, which keep freeing places in the window: without the checks
// this would go on until ctest gives up.
template <typename Until>
bool drive(Load &load, int *n, Child &service, Until until)
{
    auto end = std::chrono::steady_clock::now() + kLongWait;
    while (!until()) {
        if (!service.running() || std::chrono::steady_clock::now() > end)
            return false;
        if (!load.publish((*n)++ % 3))
            return false;
    }
    return true;
}

size_t open_fds(pid_t pid)
{
    size_t n = 0;
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(path.c_str())) {
        while (readdir(d) != nullptr)
            n++;
        closedir(d);
    }
    return n;
}

class VantordFaults : public ServiceTest
{
  protected:
    void SetUp() override
    {
        handle_ = Vantor_new();
    }
    void TearDown() override
    {
        Vantor_delete(handle_);
        // Only now: a case that failed half-way still has publishes out,
        // whose outcomes come to the load until the handle is gone.
        load_.reset();
        ServiceTest::TearDown();
    }

    Vantor *handle_ = nullptr;
    std::unique_ptr<Load> load_;
};

TEST_F(VantordFaults, BrokerGoneAndBackUnderLoadAnswersEveryPublish)
{
    start();
    ASSERT_EQ(VANTOR_OK, Vantor_init(handle_, nullptr));
    load_ = std::make_unique<Load>(handle_, 256);
    Load &load = *load_;
    int n = 0;
    Child &vantord = service->child();
    auto state = [&] {
        return std::string(vantord.running() ? "" : "vantord is gone\n") +
               service->log();
    };

    ASSERT_TRUE(drive(load, &n, vantord, [&] { return load.done() >= 2000; }))
        << state();
    broker->stop();
    ASSERT_TRUE(
        drive(load, &n, vantord,
              [&] { return load.counts()[VANTOR_SERVICE_ERROR_1] > 0; }))
        << "no publish was refused while the broker was away\n"
        << state();
    broker->start();
    // Publishing resumes without anyone doing anything about it.
    size_t ok_before = load.counts()[VANTOR_OK];
    ASSERT_TRUE(drive(load, &n, vantord, [&] {
        return load.counts()[VANTOR_OK] >= ok_before + 1000;
    })) << state();
    ASSERT_TRUE(load.settle());

    // Every publish was answered: confirmed, refused or an error, never
    // left to the client's timeout (which would be VANTOR_FAILED).
    EXPECT_EQ(0u, load.not_exactly_once());
    for (auto [result, count] : load.counts()) {
        EXPECT_TRUE(result == VANTOR_OK || result == VANTOR_SERVICE_ERROR_1 ||
                    result == VANTOR_SERVICE_ERROR_3)
            << count << " publishes ended with " << result;
        RecordProperty("result_" + std::to_string(result), int(count));
    }
}

// A quarter of the flood leaves before the connection handshake: such a
// peer once stopped vantord's listener from accepting anyone after it.
TEST_F(VantordFaults, FloodOfClientsComingAndGoing)
{
    start();
    pid_t pid = service->child().pid();
    ASSERT_EQ(VANTOR_OK, Vantor_init(handle_, nullptr));
    ASSERT_EQ(VANTOR_OK,
              Vantor_publish(handle_, "flood/warm", "x", 1, 1, false, nullptr));
    size_t fds = open_fds(pid);

    // One steady client publishes all along and must never notice.
    std::atomic<bool> flooding{true};
    std::atomic<int> steady_ok{0}, steady_bad{0};
    std::thread steady([&] {
        while (flooding) {
            int rc = Vantor_publish(handle_, "flood/steady", "x", 1, 1, false,
                                    nullptr);
            (rc == VANTOR_OK ? steady_ok : steady_bad)++;
        }
    });

    constexpr int kThreads = 8;
    constexpr int kEach = 150;
    std::atomic<int> flood_bad{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < kThreads; t++) {
        flood.emplace_back([&, t] {
            // Once anything failed the rest would only time out too.
            for (int i = 0; i < kEach && flood_bad == 0 && steady_bad == 0;
                 i++) {
                switch ((t + i) % 4) {
                case 0: { // connects and leaves without a word
                    nng_socket s;
                    if (nng_req0_open(&s) == 0) {
                        flood_bad += nng_dial(s, kServiceUrl, nullptr, 0) != 0;
                        nng_close(s);
                    }
                    break;
                }
                case 1: { // gone before the handshake, as a probe is
                    RawIpc raw;
                    flood_bad += !raw.connected();
                    break;
                }
                default: { // a short-lived client that publishes once
                    Vantor *v = Vantor_new();
                    if (Vantor_init(v, nullptr) != VANTOR_OK ||
                        Vantor_publish(v, "flood/short", "x", 1, i % 3, false,
                                       nullptr) != VANTOR_OK)
                        flood_bad++;
                    Vantor_delete(v);
                    break;
                }
                }
            }
        });
    }
    for (auto &f : flood)
        f.join();
    // A delete by the short-lived clients clears `initialized`, which only
    // gates callbacks: the steady client's synchronous calls go on.
    flooding = false;
    steady.join();

    EXPECT_EQ(0, flood_bad.load());
    EXPECT_EQ(0, steady_bad.load());
    EXPECT_GT(steady_ok.load(), 0);
    // Every connection of the flood is gone again on vantord's side.
    EXPECT_TRUE(eventually([&] { return open_fds(pid) <= fds; }))
        << open_fds(pid) << " descriptors open, " << fds << " before";
    Client client;
    EXPECT_TRUE(client.status().flag1);
}

// The unread replies also stay queued in vantord's connection to this
// client when it stops: its shutdown must still end, with status 0.
TEST_F(VantordFaults, ClientThatSendsAndNeverReads)
{
    start();
    ASSERT_EQ(VANTOR_OK, Vantor_init(handle_, nullptr));

    // Status requests, each with its own request id, written as fast as
    // vantord takes them; their answers are never read, so they pile up
    // in the connection until vantord can queue no more and drops them.
    RawIpc greedy;
    ASSERT_TRUE(greedy.connected() && greedy.send_handshake());
    constexpr uint32_t kRequests = 50000;
    std::thread writer([&] {
        for (uint32_t id = 1; id <= kRequests; id++) {
            const uint8_t body[6] = {uint8_t(0x80 | (id >> 24)),
                                     uint8_t(id >> 16),
                                     uint8_t(id >> 8),
                                     uint8_t(id),
                                     0x00,
                                     0x03};
            if (!greedy.send_frame_header(sizeof body) ||
                !greedy.send(body, sizeof body))
                return;
        }
    });

    // Meanwhile everyone else is served as usual.
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(VANTOR_OK, Vantor_publish(handle_, "greedy/other", "x", 1, 1,
                                            false, nullptr))
            << "publish " << i;
    }
    VantorStatus status{};
    EXPECT_EQ(VANTOR_OK, Vantor_get_status(handle_, &status, nullptr));
    EXPECT_EQ(1, status.flag1);
    writer.join();
}

TEST_F(VantordFaults, RequestsAtTheSizeLimit)
{
    start(); // the default limit: a payload of 1 MiB
    constexpr size_t kLimit = 1024 * 1024;
    // The longest topic MQTT can carry, beside the largest payload.
    const std::string topic = "limit/" + std::string(65535 - 6, 't');
    Subscriber sub(broker->port(), "limit/#");

    constexpr int kClients = 4;
    std::vector<int> at_limit(kClients, -1), over(kClients, -1);
    std::vector<std::thread> clients;
    for (size_t c = 0; c < kClients; c++) {
        clients.emplace_back([&, c] {
            std::vector<uint8_t> payload(kLimit + 1, uint8_t('a' + c));
            Vantor *v = Vantor_new();
            if (Vantor_init(v, nullptr) == VANTOR_OK) {
                char *error = nullptr;
                over[c] = Vantor_publish(v, topic.c_str(), payload.data(),
                                         kLimit + 1, 1, false, &error);
                g_free(error);
                at_limit[c] = Vantor_publish(v, topic.c_str(), payload.data(),
                                             kLimit, 1, false, nullptr);
            }
            Vantor_delete(v);
        });
    }
    for (auto &t : clients)
        t.join();

    std::vector<Message> got = sub.wait_for(kClients);
    ASSERT_EQ(size_t(kClients), got.size());
    for (size_t c = 0; c < kClients; c++) {
        EXPECT_EQ(VANTOR_OK, at_limit[c]) << "client " << c;
        // Over the limit is the request's fault: error code 2.
        EXPECT_EQ(VANTOR_SERVICE_ERROR_2, over[c]) << "client " << c;
    }
    for (const Message &m : got) {
        EXPECT_EQ(topic, m.topic);
        ASSERT_EQ(kLimit, m.payload.size());
        EXPECT_EQ(m.payload.front(), m.payload.back());
    }
}

} // namespace
