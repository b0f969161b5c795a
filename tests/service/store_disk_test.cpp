// vantord's store on a small disk, on real processes: a tmpfs of its own
// mounted in the test's private namespace, a real mosquitto, vantord
// stopped and started again. What it answered as stored is delivered once
// the broker is back, whether its own files or another process's filled
// the disk, and its files stay within store-max-bytes.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "json_reader.h"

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

// A 1 KiB payload that starts with its number.
Bytes reading(int i)
{
    std::string s = "m" + std::to_string(i) + ";";
    s.resize(1024, 'r');
    return Bytes(s.begin(), s.end());
}

std::string number_of(const Message &m)
{
    std::string s(m.payload.begin(), m.payload.end());
    return s.substr(0, s.find(';'));
}

off_t size_of(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The database and its write-ahead log together.
off_t store_files(const std::string &db)
{
    return size_of(db) + size_of(db + "-wal");
}

// Appends to path until the file system has no room left.
bool fill(const std::string &path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return false;
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // The last few bytes, that no block fits in.
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
    return true;
}

class VantordStoreDisk : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        broker = std::make_unique<Mosquitto>("max_queued_messages 0\n");
    }
    void TearDown() override
    {
        if (service) {
            EXPECT_EQ(service->stop(), 0) << service->log();
        }
        service.reset();
        if (!small.empty())
            umount2(small.c_str(), MNT_DETACH);
    }

    // A file system of size (a tmpfs option: "1m") for the store; false
    // where none can be mounted.
    bool small_disk(const char *size)
    {
        small = dir.file("small");
        if (mkdir(small.c_str(), 0700) != 0)
            return false;
        std::string opts = std::string("size=") + size;
        if (mount("vantor-small", small.c_str(), "tmpfs", 0, opts.c_str()) !=
            0) {
            why = std::strerror(errno);
            small.clear();
            return false;
        }
        store_file = small + "/outbox.db";
        return true;
    }

    void start_vantord(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--broker-port=" +
                                             std::to_string(broker->port()),
                                         "--store-file=" + store_file};
        args.insert(args.end(), extra.begin(), extra.end());
        service = std::make_unique<Vantord>(args);
    }

    void broker_away()
    {
        ASSERT_TRUE(wait_connected(true)) << service->log();
        broker->stop();
        ASSERT_TRUE(wait_connected(false)) << service->log();
    }

    // Publishes readings first .. first + n - 1 at qos 1; returns the
    // numbers of those answered as stored. Any other answer must say that
    // nothing was stored.
    std::vector<std::string> publish(int first, int n)
    {
        Client c;
        std::vector<std::string> stored;
        for (int i = first; i < first + n; i++) {
            Reply r = c.publish("s/r", reading(i), 1);
            if (r.type == kPuback && r.ack && r.stored) {
                stored.push_back("m" + std::to_string(i));
                continue;
            }
            EXPECT_EQ(r.type, kError) << i;
            EXPECT_NE(r.text.find("nothing was published"), std::string::npos)
                << i << ": " << r.text;
        }
        return stored;
    }

    // The broker comes back with a subscriber on it; every one of stored
    // arrives, and the store empties.
    void delivered(const std::vector<std::string> &stored)
    {
        service->child().signal(SIGSTOP);
        broker->start();
        Subscriber sub(broker->port(), "s/#");
        service->child().signal(SIGCONT);
        Client c;
        EXPECT_TRUE(eventually([&] {
            return stat_of(c, "store.messages") == 0;
        })) << service->log();
        std::map<std::string, int> times;
        for (const Message &m : sub.wait_for(stored.size()))
            times[number_of(m)]++;
        size_t missing = 0;
        for (const std::string &s : stored)
            missing += times[s] == 0 ? 1u : 0u;
        EXPECT_EQ(missing, 0u) << "of " << stored.size() << " stored\n"
                               << service->log();
    }

    TempDir dir;
    std::string small, why;
    std::string store_file = dir.file("outbox.db");
    std::unique_ptr<Mosquitto> broker;
    std::unique_ptr<Vantord> service;
};

// vantord's own files fill the disk while the broker is away: what it
// answered as stored is delivered once the broker is back, also after a
// restart in between.
TEST_F(VantordStoreDisk, ItsOwnFilesFillingTheDiskStrandNothing)
{
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restarted in between" : "one run");
        if (!small_disk("1m"))
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << why;
        start_vantord();
        broker_away();
        std::vector<std::string> stored = publish(0, 600);
        EXPECT_GE(stored.size(), 50u) << service->log();
        EXPECT_LT(stored.size(), 600u) << "the disk never filled up";
        if (restart) {
            EXPECT_EQ(service->stop(), 0) << service->log();
            start_vantord();
        }
        delivered(stored);
        // Room again: the store takes publications while the broker is
        // away once more.
        broker_away();
        std::vector<std::string> more = publish(1000, 20);
        EXPECT_EQ(more.size(), 20u)
            << "database " << size_of(store_file) << " bytes, log "
            << size_of(store_file + "-wal") << " bytes\n"
            << service->log();
        delivered(more);
        EXPECT_EQ(service->stop(), 0) << service->log();
        service.reset();
        ASSERT_EQ(umount2(small.c_str(), MNT_DETACH), 0);
        ASSERT_EQ(rmdir(small.c_str()), 0);
        small.clear();
    }
}

// Another process fills the disk and frees it again later: what was
// stored before and after is delivered, with vantord restarted on the
// full disk and the disk still full while the broker comes back.
TEST_F(VantordStoreDisk, AnotherProcessFillingTheDiskStrandsNothing)
{
    if (!small_disk("1m"))
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << why;
    start_vantord();
    broker_away();
    std::vector<std::string> stored = publish(0, 50);
    ASSERT_EQ(stored.size(), 50u) << service->log();

    std::string filler = small + "/filler";
    ASSERT_TRUE(fill(filler));
    std::vector<std::string> during = publish(50, 100);
    stored.insert(stored.end(), during.begin(), during.end());
    // A store on a full disk opens: a restart writes nothing at start.
    EXPECT_EQ(service->stop(), 0) << service->log();
    ASSERT_TRUE(fill(filler)); // what the stop gave back too
    start_vantord();

    // The broker back while the disk is still full: vantord goes on
    // serving, and delivers once the disk has room again.
    service->child().signal(SIGSTOP);
    broker->start();
    Subscriber sub(broker->port(), "s/#");
    service->child().signal(SIGCONT);
    ASSERT_TRUE(wait_connected(true)) << service->log();
    std::this_thread::sleep_for(milliseconds(1500));
    Client c;
    EXPECT_EQ(c.status().type, kStatus) << "vantord stopped serving";
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_TRUE(eventually([&] { return stat_of(c, "store.messages") == 0; }))
        << service->log();
    std::map<std::string, int> times;
    for (const Message &m : sub.wait_for(stored.size()))
        times[number_of(m)]++;
    size_t missing = 0;
    for (const std::string &s : stored)
        missing += times.count(s) == 0 ? 1u : 0u;
    EXPECT_EQ(missing, 0u) << "of " << stored.size() << "\n" << service->log();
}

// store-max-bytes bounds the database and its log together, while the
// store fills and while it drains.
TEST_F(VantordStoreDisk, ItsFilesStayWithinStoreMaxBytes)
{
    const off_t max = 256 * 1024, page = 4096;
    start_vantord({"--store-max-bytes=" + std::to_string(max)});
    broker_away();
    off_t most = 0;
    std::vector<std::string> stored;
    {
        Client c;
        int refused = 0;
        for (int i = 0; i < 1000 && refused < 5; i++) {
            Reply r = c.publish("s/r", reading(i), 1);
            if (r.type == kPuback && r.stored)
                stored.push_back("m" + std::to_string(i));
            else
                refused++;
            most = std::max(most, store_files(store_file));
        }
        ASSERT_EQ(refused, 5) << "never full";
        Reply r = c.publish("s/r", reading(0), 1);
        EXPECT_NE(r.text.find("store is full"), std::string::npos) << r.text;
    }
    EXPECT_GE(stored.size(), static_cast<size_t>(max / 1024 / 4))
        << "the files take more than 4 times the payloads";
    EXPECT_LE(most, max + page);
    // The WAL index in memory: no third file to count.
    EXPECT_NE(::access((store_file + "-shm").c_str(), F_OK), 0);
    delivered(stored);
    EXPECT_LE(store_files(store_file), max + page);
}

} // namespace
} // namespace vt
