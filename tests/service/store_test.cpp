// vantord with its store, on real processes: a real mosquitto, a real
// SQLite file in a temporary directory, vantord stopped, restarted and
// killed. Every publication is counted: acknowledged as stored or
// confirmed, then delivered once, or twice only after a crash (and then
// counted by vantord), or refused with an answer that said so.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "json_reader.h"
#include "stand_in_broker.h"
#include "vantor.h"

namespace vt
{
namespace
{

uint64_t stat_of(Client &client, const std::string &path)
{
    Reply r = client.stats();
    JsonValue v;
    size_t where = 0;
    EXPECT_TRUE(json_read(r.text, &v, &where)) << r.text;
    const JsonValue *m = v.find(path);
    uint64_t n = 0;
    EXPECT_TRUE(m != nullptr && m->as_u64(&n)) << path << " in " << r.text;
    return n;
}

Bytes numbered(int i)
{
    std::string s = "m" + std::to_string(i);
    return Bytes(s.begin(), s.end());
}

// How often each numbered payload arrived.
std::map<std::string, int> tally(const std::vector<Message> &got)
{
    std::map<std::string, int> n;
    for (const Message &m : got)
        n[std::string(m.payload.begin(), m.payload.end())]++;
    return n;
}

class VantordStore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The subscriber may fall behind a drain by thousands: mosquitto
        // would drop what is past its queue for it (1000 by default).
        broker = std::make_unique<Mosquitto>("max_queued_messages 0\n");
        store_file = dir.file("outbox.db");
    }
    void TearDown() override
    {
        if (service) {
            EXPECT_EQ(service->stop(), 0) << service->log();
        }
    }

    void start_vantord(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--broker-port=" +
                                             std::to_string(broker->port()),
                                         "--store-file=" + store_file};
        args.insert(args.end(), extra.begin(), extra.end());
        service = std::make_unique<Vantord>(args);
    }

    // The broker comes back with a subscriber on it before vantord can
    // deliver anything: vantord is held stopped meanwhile.
    std::unique_ptr<Subscriber> broker_back()
    {
        service->child().signal(SIGSTOP);
        broker->start();
        auto sub = std::make_unique<Subscriber>(broker->port(), "s/#");
        service->child().signal(SIGCONT);
        return sub;
    }

    // Kills vantord (no clean end) and starts a new one on the same store.
    void kill_and_restart()
    {
        service->child().signal(SIGKILL);
        service->child().wait();
        service.reset();
        start_vantord();
    }

    TempDir dir;
    std::string store_file;
    std::unique_ptr<Mosquitto> broker;
    std::unique_ptr<Vantord> service;
};

TEST_F(VantordStore,
       WhileTheBrokerIsAwayPublicationsAreStoredThenDeliveredInOrder)
{
    start_vantord();
    ASSERT_TRUE(wait_connected(true)) << service->log();
    broker->stop();
    ASSERT_TRUE(wait_connected(false)) << service->log();
    Client client;
    Reply status = client.status();
    EXPECT_FALSE(status.flag1);
    EXPECT_TRUE(status.flag2) << "a store with room takes publications";

    // qos 1 but the last, at qos 2: the broker hands a qos 2 message on
    // only at the end of its exchange, so mixing them would reorder them.
    const int n = 40;
    for (int i = 0; i < n; i++) {
        Reply r = client.publish("s/" + std::to_string(i % 3), numbered(i),
                                 i == n - 1 ? 2 : 1);
        ASSERT_EQ(r.type, kPuback) << i << ": " << r.text;
        EXPECT_TRUE(r.ack);
        EXPECT_TRUE(r.stored) << i;
    }
    // qos 0 is at most once: not stored, refused as before.
    Reply q0 = client.publish("s/q0", {'x'}, 0);
    EXPECT_EQ(q0.code, 1) << q0.text;
    EXPECT_EQ(stat_of(client, "store.messages"), static_cast<uint64_t>(n));
    EXPECT_EQ(stat_of(client, "publications.stored"), static_cast<uint64_t>(n));

    std::unique_ptr<Subscriber> sub = broker_back();
    std::vector<Message> got = sub->wait_for(n);
    ASSERT_EQ(got.size(), static_cast<size_t>(n)) << service->log();
    for (int i = 0; i < n; i++)
        EXPECT_EQ(got[static_cast<size_t>(i)].payload, numbered(i))
            << "out of order at " << i;
    ASSERT_TRUE(
        eventually([&] { return stat_of(client, "store.messages") == 0; }));
    EXPECT_EQ(stat_of(client, "store.delivered"), static_cast<uint64_t>(n));

    // Connected, with the store empty: confirmed as before, not stored.
    Reply r = client.publish("s/now", {'n'}, 1);
    EXPECT_TRUE(r.ack);
    EXPECT_FALSE(r.stored);
    EXPECT_EQ(sub->wait_for(n + 1).size(), static_cast<size_t>(n + 1));
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + 1))
        n++;
    return n;
}

// A store with a little room left that refused a publication too large
// for it says so until the broker has taken enough away: in the status,
// the stats and one log line for all the refusals.
TEST_F(VantordStore, ARefusingStoreIsNotAcceptingUntilRoomComesBack)
{
    start_vantord({"--store-max-bytes=160K"});
    ASSERT_TRUE(wait_connected(true)) << service->log();
    broker->stop();
    ASSERT_TRUE(wait_connected(false)) << service->log();

    Client c;
    // Rows of four pages while they fit.
    EXPECT_TRUE(c.status().flag2);
    Bytes big(16000, 'b');
    int stored = 0;
    for (;; stored++) {
        ASSERT_LT(stored, 40) << "never full";
        Reply r = c.publish("s/a", big, 1);
        if (!r.ack) {
            EXPECT_NE(r.text.find("store is full"), std::string::npos)
                << r.text;
            break;
        }
        ASSERT_TRUE(r.stored) << r.text;
    }
    ASSERT_GE(stored, 2);
    for (int i = 0; i < 20; i++) {
        Reply r = c.publish("s/big", big, 1);
        EXPECT_FALSE(r.ack);
        EXPECT_NE(r.text.find("store is full"), std::string::npos) << r.text;
    }
    EXPECT_FALSE(c.status().flag2);
    std::string stats = c.stats().text;
    EXPECT_NE(stats.find("\"full\":true"), std::string::npos) << stats;
    EXPECT_EQ(occurrences(service->log(), "store full: refused"), 1u)
        << service->log();
    EXPECT_NE(service->log().find("the store holds " +
                                  std::to_string(stored * 16003) +
                                  " bytes of topics and payloads, its files "),
              std::string::npos)
        << service->log();
    EXPECT_NE(service->log().find(" bytes of store-max-bytes 163840"),
              std::string::npos)
        << service->log();

    std::unique_ptr<Subscriber> sub = broker_back();
    ASSERT_TRUE(eventually([&] { return stat_of(c, "store.messages") == 0; }))
        << service->log();
    EXPECT_TRUE(c.status().flag2);
    stats = c.stats().text;
    EXPECT_NE(stats.find("\"full\":false"), std::string::npos) << stats;
    EXPECT_NE(service->log().find("store: room again"), std::string::npos)
        << service->log();
    EXPECT_EQ(sub->wait_for(static_cast<size_t>(stored)).size(),
              static_cast<size_t>(stored));
}

// Clients publishing at full speed while the broker is away, and vantord
// killed in the middle: what it acknowledged survives, nothing twice.
TEST_F(VantordStore, KilledWhileStoringItLosesNothingItAcknowledged)
{
    start_vantord();
    ASSERT_TRUE(wait_connected(true)) << service->log();
    broker->stop();
    ASSERT_TRUE(wait_connected(false)) << service->log();

    const int kThreads = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> next{0};
    std::vector<std::vector<int>> acked(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            Client c(kServiceUrl, milliseconds(2000));
            while (!stop) {
                int i = next++;
                Reply r = c.publish("s/k", numbered(i), 1);
                if (r.type == kPuback && r.ack && r.stored)
                    acked[static_cast<size_t>(t)].push_back(i);
                else if (r.type != -1)
                    ADD_FAILURE() << "answer " << r.type << " " << r.text;
            }
        });
    }
    Client probe;
    ASSERT_TRUE(eventually(
        [&] { return stat_of(probe, "publications.stored") >= 300; }));
    service->child().signal(SIGKILL);
    service->child().wait();
    stop = true;
    for (std::thread &t : threads)
        t.join();
    service.reset();

    size_t n = 0;
    for (const auto &a : acked)
        n += a.size();
    ASSERT_GE(n, 300u);
    start_vantord();
    std::unique_ptr<Subscriber> sub = broker_back();
    Client client;
    ASSERT_TRUE(eventually([&] {
        return stat_of(client, "store.messages") == 0;
    })) << service->log();
    std::map<std::string, int> times = tally(sub->wait_for(n));
    for (const auto &a : acked) {
        for (int i : a) {
            std::string key = "m" + std::to_string(i);
            EXPECT_EQ(times[key], 1) << key;
        }
    }
}

// Killed while it drains a full store to the broker, then restarted:
// everything arrives, and what arrives twice was counted as possibly
// delivered before.
TEST_F(VantordStore, KilledWhileDrainingItDeliversEverythingAtLeastOnce)
{
    start_vantord();
    ASSERT_TRUE(wait_connected(true)) << service->log();
    broker->stop();
    ASSERT_TRUE(wait_connected(false)) << service->log();
    const int n = 3000;
    {
        Client client;
        for (int i = 0; i < n; i++) {
            Reply r = client.publish("s/d", numbered(i), 1);
            ASSERT_TRUE(r.ack && r.stored) << i << ": " << r.text;
        }
    }
    std::unique_ptr<Subscriber> sub = broker_back();
    ASSERT_GE(sub->wait_for(n / 10).size(), static_cast<size_t>(n / 10));
    kill_and_restart();
    Client client;
    ASSERT_TRUE(eventually([&] {
        return stat_of(client, "store.messages") == 0;
    })) << service->log();
    uint64_t redelivered = stat_of(client, "store.redelivered");
    // The subscriber's count settles once the last one is in.
    std::vector<Message> got;
    ASSERT_TRUE(eventually([&] {
        got = sub->wait_for(0, milliseconds(0));
        std::map<std::string, int> t = tally(got);
        return t.size() == static_cast<size_t>(n);
    })) << "distinct messages delivered: "
        << tally(got).size();
    std::map<std::string, int> times = tally(got);
    uint64_t twice = 0;
    for (const auto &[key, count] : times) {
        EXPECT_LE(count, 2) << key;
        twice += static_cast<uint64_t>(count - 1);
    }
    EXPECT_LE(twice, redelivered)
        << "a duplicate vantord did not count as possibly delivered before";
}

// The broker hangs up in the middle of a qos 1 burst from many clients,
// with publications in vantord's window: each is answered as confirmed or
// as stored, none as lost, and every one reaches the broker, those it had
// not confirmed again first in the next session.
TEST_F(VantordStore, ABrokerHangUpInABurstLosesNoneOfTheUnconfirmed)
{
    StandInBroker::Options o;
    o.hang_up_after = 200;
    StandInBroker stand_in(o);
    service = std::make_unique<Vantord>(std::vector<std::string>{
        "--broker-port=" + std::to_string(stand_in.port()),
        "--store-file=" + store_file});
    ASSERT_TRUE(wait_connected(true)) << service->log();
    const int clients = 8, each = 100;
    std::atomic<int> stored{0}, not_acked{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
        threads.emplace_back([&, c] {
            Client client;
            for (int i = 0; i < each; i++) {
                std::string topic =
                    "s/" + std::to_string(c) + "/" + std::to_string(i);
                Reply r = client.publish(topic, numbered(i), 1);
                if (!r.ack) {
                    not_acked++;
                    ADD_FAILURE() << topic << ": " << r.text;
                }
                stored += r.stored ? 1 : 0;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(not_acked.load(), 0);
    EXPECT_GE(stored.load(), 1) << "the one the broker hung up on";
    Client client;
    ASSERT_TRUE(eventually([&] {
        return stat_of(client, "store.messages") == 0;
    })) << service->log();
    EXPECT_EQ(stand_in.connections(), 2);
    std::vector<std::string> topics = stand_in.topics();
    std::sort(topics.begin(), topics.end());
    topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
    EXPECT_EQ(topics.size(), static_cast<size_t>(clients * each));
    EXPECT_GE(stat_of(client, "store.redelivered"), 1u);
}

// A broker that closes the connection on one topic, as RabbitMQ and aedes
// do over MQTT 3.1.1 for a topic their ACL denies: the poisoned one is
// set aside after store-max-attempts hang-ups, everything stored behind
// it is delivered, and once the ACL is fixed a requeue delivers it once.
TEST_F(VantordStore, APublicationTheBrokerHangsUpOnIsSetAsideAndTheRestFlow)
{
    StandInBroker::Options o;
    o.hang_up_on_topic = "s/poison";
    StandInBroker stand_in(o);
    service = std::make_unique<Vantord>(std::vector<std::string>{
        "--broker-port=" + std::to_string(stand_in.port()),
        "--store-file=" + store_file, "--store-max-attempts=3"});
    ASSERT_TRUE(wait_connected(true)) << service->log();
    Client client;
    Reply poison = client.publish("s/poison", numbered(0), 1);
    EXPECT_TRUE(poison.ack && poison.stored) << poison.text;
    const int behind = 20;
    for (int i = 1; i <= behind; i++) {
        Reply r = client.publish("s/" + std::to_string(i), numbered(i), 1);
        EXPECT_TRUE(r.ack) << r.text;
    }
    ASSERT_TRUE(eventually([&] {
        return stat_of(client, "store.messages") == 0 &&
               stat_of(client, "store.dead_letters") == 1;
    })) << service->log();
    // Sent once live and in two more sessions: three hang-ups.
    std::vector<std::string> topics = stand_in.topics();
    EXPECT_EQ(std::count(topics.begin(), topics.end(), "s/poison"), 3);
    EXPECT_EQ(stand_in.connections(), 4);
    std::vector<std::string> acked = stand_in.acknowledged();
    for (int i = 1; i <= behind; i++)
        EXPECT_EQ(
            std::count(acked.begin(), acked.end(), "s/" + std::to_string(i)), 1)
            << i;
    std::string log = service->log();
    const std::string line =
        "set aside a publication to 's/poison' as a dead letter, no longer "
        "sent: the broker closed the connection while it was the oldest "
        "unconfirmed publication, 3 times";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";

    // What a peer sends is checked before it is read, and changes nothing.
    for (const std::string &bad :
         {std::string(), std::string(65, 'l'), std::string("list\0", 5),
          std::string("requeue 2")}) {
        Reply r = client.dead_letters(bad);
        EXPECT_EQ(r.type, kError) << bad.size();
        EXPECT_EQ(r.code, 2) << r.text;
    }
    Reply list = client.dead_letters("list");
    ASSERT_EQ(list.type, kDeadLetters) << list.text;
    EXPECT_NE(list.text.find("'s/poison'  10 bytes  qos 1  the broker closed"),
              std::string::npos)
        << list.text;

    stand_in.hang_up_on("");
    Reply requeued = client.dead_letters("requeue all");
    ASSERT_EQ(requeued.type, kDeadLetters) << requeued.text;
    EXPECT_EQ(requeued.text,
              "requeued 1 dead letter (10 bytes) at the end of the queue\n");
    ASSERT_TRUE(eventually([&] {
        acked = stand_in.acknowledged();
        return std::count(acked.begin(), acked.end(), "s/poison") == 1;
    })) << service->log();
    ASSERT_TRUE(
        eventually([&] { return stat_of(client, "store.messages") == 0; }));
    EXPECT_EQ(stat_of(client, "store.dead_letters"), 0u);
    acked = stand_in.acknowledged();
    EXPECT_EQ(std::count(acked.begin(), acked.end(), "s/poison"), 1);
    EXPECT_EQ(stand_in.connections(), 4);
}

// A store on a file system that fills up: vantord says it could not store
// and goes on serving; what it did store still arrives.
TEST_F(VantordStore, AFullDiskIsRefusedWithAnAnswerAndTheRestIsDelivered)
{
    std::string small = dir.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    // Large enough for what the store keeps free besides its rows.
    if (mount("vantor-small", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: "
                     << std::strerror(errno);
    store_file = small + "/outbox.db";
    start_vantord();
    ASSERT_TRUE(wait_connected(true)) << service->log();
    broker->stop();
    ASSERT_TRUE(wait_connected(false)) << service->log();

    Client client;
    Bytes payload(8192, 'p');
    std::vector<int> acked;
    int refused = 0;
    for (int i = 0; i < 200 && refused < 3; i++) {
        Bytes p = payload;
        Bytes tag = numbered(i);
        p.insert(p.begin(), tag.begin(), tag.end());
        Reply r = client.publish("s/f", p, 1);
        if (r.type == kPuback) {
            ASSERT_TRUE(r.ack && r.stored);
            acked.push_back(i);
        } else {
            ASSERT_EQ(r.type, kError);
            EXPECT_EQ(r.code, 1) << r.text;
            EXPECT_NE(r.text.find("could not store"), std::string::npos)
                << r.text;
            refused++;
        }
    }
    ASSERT_EQ(refused, 3) << "the file system never filled up";
    ASSERT_FALSE(acked.empty());
    EXPECT_GE(stat_of(client, "store.errors"), 1u);
    Reply status = client.status();
    EXPECT_EQ(status.type, kStatus) << "vantord stopped serving";
    EXPECT_GE(stat_of(client, "publications.refused.not_stored"), 3u);
    EXPECT_NE(service->log().find("store"), std::string::npos);

    std::unique_ptr<Subscriber> sub = broker_back();
    std::vector<Message> got = sub->wait_for(acked.size());
    ASSERT_EQ(got.size(), acked.size()) << service->log();
    for (size_t k = 0; k < acked.size(); k++) {
        Bytes tag = numbered(acked[k]);
        EXPECT_TRUE(std::equal(tag.begin(), tag.end(), got[k].payload.begin()))
            << "message " << k;
    }
    service->stop();
    service.reset();
    umount2(small.c_str(), MNT_DETACH);
}

// What vantord cannot use as its store stops it at start, saying why.
TEST_F(VantordStore, AStoreItCannotUseStopsItAtStart)
{
    std::string garbage = dir.write("garbage.db", std::string(8192, 'x'));
    struct Case {
        const char *name;
        std::string file;
        const char *says;
    };
    const Case cases[] = {
        {"not a database", garbage, "not a database"},
        {"no such directory", dir.file("none/outbox.db"), "No such file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Child child;
        std::string log = dir.file("vantord.log");
        child.start(vantord_argv({"--store-file=" + c.file}, dir), log);
        EXPECT_EQ(exit_code(child.wait()), 1);
        std::string text = read_file(log);
        EXPECT_NE(text.find("store"), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(access(kSocketPath, F_OK), -1) << "it served meanwhile";
    }
}

// Over MQTT 5 a stored publication carries the time it has left of
// store-max-age as its message expiry interval.
TEST_F(VantordStore, OverMqtt5StoredOnesCarryTheirRemainingTime)
{
    start_vantord({"--mqtt-version=5", "--store-max-age=3600"});
    ASSERT_TRUE(wait_connected(true)) << service->log();
    broker->stop();
    ASSERT_TRUE(wait_connected(false)) << service->log();
    Client client;
    Reply r = client.publish("s/x", {'x'}, 1);
    ASSERT_TRUE(r.ack && r.stored) << r.text;
    auto stored_at = std::chrono::steady_clock::now();

    service->child().signal(SIGSTOP);
    broker->start();
    Subscriber sub(broker->port(), "s/#", "", "", true);
    service->child().signal(SIGCONT);
    std::vector<Message> got = sub.wait_for(1);
    ASSERT_EQ(got.size(), 1u) << service->log();
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - stored_at);
    EXPECT_LE(got[0].expiry_s, 3600u);
    EXPECT_GE(got[0].expiry_s,
              3600u - static_cast<uint32_t>(waited.count()) - 2)
        << "waited " << waited.count() << " s";
}

// With store-drain-rate the backlog reaches the subscriber at that pace,
// in order, and a publication made meanwhile comes after it.
TEST_F(VantordStore, ADrainRatePacesTheBacklogAndKeepsItsOrder)
{
    const int n = 200, rate = 400;
    start_vantord({"--store-drain-rate=" + std::to_string(rate)});
    ASSERT_TRUE(wait_connected(true)) << service->log();
    broker->stop();
    ASSERT_TRUE(wait_connected(false)) << service->log();
    Client client;
    for (int i = 0; i < n; i++) {
        Reply r = client.publish("s/d", numbered(i), 1);
        ASSERT_TRUE(r.type == kPuback && r.ack && r.stored) << i << r.text;
    }

    std::unique_ptr<Subscriber> sub = broker_back();
    ASSERT_FALSE(sub->wait_for(1).empty()) << service->log();
    auto first = std::chrono::steady_clock::now();
    Reply live = client.publish("s/d", numbered(n), 1);
    EXPECT_TRUE(live.ack && live.stored) << "stored behind the backlog";
    std::vector<Message> got = sub->wait_for(n + 1);
    double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first)
            .count();
    ASSERT_EQ(got.size(), static_cast<size_t>(n + 1)) << service->log();
    for (int i = 0; i <= n; i++)
        EXPECT_EQ(got[static_cast<size_t>(i)].payload, numbered(i))
            << "out of order at " << i;
    // n rows at rate: (n - 1) / rate after the first, less what noticing
    // the first took.
    EXPECT_GE(took, double(n - 1) / rate - 0.1);
    EXPECT_LT(took, 10.0);
    EXPECT_EQ(tally(got).size(), static_cast<size_t>(n + 1)) << "twice";
}

// Clients of the library publishing at qos 2 to a connected vantord that
// is killed and started again on its store: a request the dead vantord
// took and never answered is resent by the handle to the new one, which
// answers it from the store instead of publishing it again. Every request
// is answered within the library's timeout, every publication answered
// arrives, and none of those resent arrives twice.
TEST_F(VantordStore, KilledUnderQos2LoadAResentRequestIsPublishedOnce)
{
    start_vantord();
    ASSERT_TRUE(wait_connected(true)) << service->log();
    Subscriber sub(broker->port(), "s/#");

    using Clock = std::chrono::steady_clock;
    struct Sent {
        int i;
        Clock::time_point asked, answered;
        bool ack;
    };
    const int kThreads = 8;
    std::atomic<bool> stop{false};
    std::atomic<int> next{0};
    std::vector<std::vector<Sent>> sent(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            Vantor *handle = Vantor_new();
            char *error = nullptr;
            if (Vantor_init(handle, &error) != VANTOR_OK) {
                ADD_FAILURE() << "Vantor_init: " << error;
                g_free(error);
                Vantor_delete(handle);
                return;
            }
            while (!stop) {
                int i = next++;
                Sent s{i, Clock::now(), {}, false};
                Bytes payload = numbered(i);
                int rc = Vantor_publish(handle, "s/q2", payload.data(),
                                        payload.size(), 2, false, &error);
                s.answered = Clock::now();
                s.ack = rc == VANTOR_OK;
                if (!s.ack) {
                    ADD_FAILURE()
                        << "m" << i << ": " << rc << " "
                        << (error != nullptr ? error : "") << " after "
                        << std::chrono::duration_cast<milliseconds>(s.answered -
                                                                    s.asked)
                               .count()
                        << " ms";
                    g_free(error);
                    error = nullptr;
                }
                sent[static_cast<size_t>(t)].push_back(s);
            }
            Vantor_delete(handle);
        });
    }
    Client probe;
    ASSERT_TRUE(eventually(
        [&] { return stat_of(probe, "publications.received") >= 2000; }));
    // Stopped first, for the replies it wrote to be read: what is answered
    // after killed, the new one answered.
    service->child().signal(SIGSTOP);
    std::this_thread::sleep_for(milliseconds(200));
    Clock::time_point killed = Clock::now();
    service->child().signal(SIGKILL);
    service->child().wait();
    service.reset();
    start_vantord();
    int before = next.load();
    ASSERT_TRUE(eventually([&] { return next.load() >= before + 1000; }))
        << service->log();
    stop = true;
    for (std::thread &t : threads)
        t.join();

    size_t answered = 0;
    std::vector<std::string> resent;
    for (const auto &each : sent) {
        for (const Sent &s : each) {
            answered += s.ack ? 1 : 0;
            // Asked of the dead one and answered: by the new one.
            if (s.ack && s.asked < killed && s.answered > killed)
                resent.push_back("m" + std::to_string(s.i));
        }
    }
    ASSERT_GE(resent.size(), 1u) << "none was in flight at the kill";
    Client client;
    ASSERT_TRUE(eventually([&] {
        return stat_of(client, "store.messages") == 0;
    })) << service->log();
    std::map<std::string, int> times;
    ASSERT_TRUE(eventually([&] {
        times = tally(sub.wait_for(0, milliseconds(0)));
        size_t arrived = 0;
        for (const auto &each : sent)
            for (const Sent &s : each)
                arrived += s.ack && times.count("m" + std::to_string(s.i));
        return arrived == answered;
    })) << "of "
        << answered << " answered, " << times.size() << " arrived";
    int twice = 0;
    for (const std::string &key : resent) {
        EXPECT_EQ(times[key], 1) << key << " was resent and published again";
        twice += times[key] > 1 ? 1 : 0;
    }
    uint64_t all_twice = 0;
    for (const auto &[key, count] : times)
        all_twice += static_cast<uint64_t>(count - 1);
    // Those the broker had taken before the kill, each counted.
    EXPECT_LE(all_twice, stat_of(client, "store.redelivered"));
    if (all_twice > 0) {
        EXPECT_NE(service->log().find("stored qos 2 publications were being "
                                      "sent to the broker when vantord "
                                      "stopped"),
                  std::string::npos)
            << service->log();
    }
    std::printf(
        "qos 2 across a kill: %zu answered, %zu resent, %d of those twice, "
        "%llu twice in all, %llu counted as redelivered\n",
        answered, resent.size(), twice,
        static_cast<unsigned long long>(all_twice),
        static_cast<unsigned long long>(stat_of(client, "store.redelivered")));
    if (HasFailure())
        ADD_FAILURE() << service->log();
}

} // namespace
} // namespace vt
