// Who may reach vantord: the socket file's mode and group, and the lists
// of allowed peers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"

namespace vt
{
namespace
{

class VantordAccess : public ServiceTest
{
};

TEST_F(VantordAccess, PeerOnNeitherListIsToldAtOnceAndLogged)
{
    std::string other_uid = std::to_string(getuid() + 1);
    std::string other_gid = std::to_string(getgid() + 1);
    broker = std::make_unique<Mosquitto>();
    service = std::make_unique<Vantord>(std::vector<std::string>{
        "--allow-uid=" + other_uid, "--allow-gid=" + other_gid,
        "--broker-port=" + std::to_string(broker->port())});

    // Every request is answered with code 4 (VANTOR_REJECTED in the
    // library) at once, instead of timing out; nothing is published.
    Subscriber sub(broker->port());
    Client client(kServiceUrl, milliseconds(1000));
    Reply status = client.status();
    EXPECT_EQ(status.type, kError);
    EXPECT_EQ(status.code, 4) << status.text;
    EXPECT_NE(status.text.find("not allowed"), std::string::npos);
    Reply pub = client.publish("refused/topic", {'a'}, 1);
    EXPECT_EQ(pub.type, kError);
    EXPECT_EQ(pub.code, 4);
    EXPECT_TRUE(sub.wait_for(1, milliseconds(500)).empty());

    std::string expected = "connection of uid " + std::to_string(getuid());
    EXPECT_TRUE(eventually([&] {
        return service->log().find(expected) != std::string::npos;
    })) << service->log();
}

TEST_F(VantordAccess, PeerOnEitherListMayPublish)
{
    std::string uid = std::to_string(getuid());
    std::string gid = std::to_string(getgid());
    std::string other = std::to_string(getuid() + 1);
    const std::vector<std::vector<std::string>> cases = {
        {"--allow-uid=" + uid},
        {"--allow-gid=" + gid},
        {"--allow-uid=" + other, "--allow-uid=" + uid},
        {"--allow-uid=" + other + "," + uid},
        {"--allow-uid=" + other, "--allow-gid=" + gid},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.back());
        start(args);
        Reply r = Client().publish("allowed", {'a'}, 1);
        EXPECT_EQ(r.type, kPuback) << r.text;
        EXPECT_EQ(service->stop(), 0) << service->log();
        service.reset();
    }
}

// A group other than our own when we may hand files to one (as root);
// otherwise our own, which at least shows the option is applied.
gid_t some_group()
{
    TempDir dir;
    std::string probe = dir.write("probe", "");
    gid_t other = getgid() + 4242;
    return chown(probe.c_str(), static_cast<uid_t>(-1), other) == 0 ? other
                                                                    : getgid();
}

TEST_F(VantordAccess, SocketFileGetsItsModeAndGroup)
{
    gid_t group = some_group();
    struct Case {
        std::vector<std::string> args;
        mode_t mode;
        gid_t gid;
    };
    const Case cases[] = {
        {{}, 0660, getgid()},
        {{"--socket-mode=0600", "--socket-group=" + std::to_string(group)},
         0600,
         group},
    };
    for (const Case &c : cases) {
        start(c.args);
        struct stat st;
        ASSERT_EQ(stat(kSocketPath, &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(service->stop(), 0) << service->log();
        service.reset();
    }
}

} // namespace
} // namespace vt
