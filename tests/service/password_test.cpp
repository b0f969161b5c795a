// The broker password and the TLS client key: which password files vantord
// takes, and that a vantord holding either cannot be dumped or traced by
// its own user. The files it refuses are in config_test.cpp.
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"

namespace vt
{
namespace
{

// A broker that lets the user "vantor" in with the password "s3cret" only.
std::string password_broker(const TempDir &files)
{
    Child passwd;
    passwd.start({MOSQUITTO_PASSWD_PATH, "-b", "-c", files.file("passwd"),
                  "vantor", "s3cret"},
                 files.file("passwd.log"));
    if (exit_code(passwd.wait()) != 0)
        throw std::runtime_error(read_file(files.file("passwd.log")));
    return "allow_anonymous false\npassword_file " + files.file("passwd") +
           "\n";
}

struct TakenCase {
    const char *name;
    mode_t mode;
    gid_t group;        // the file's group
    const char *socket; // --socket-group, or nullptr
    bool from_file;     // named in the key file, not on the command line
};

void PrintTo(const TakenCase &c, std::ostream *os)
{
    *os << c.name;
}

class VantordPasswordFile : public ServiceTest,
                            public ::testing::WithParamInterface<TakenCase>
{
  protected:
    TempDir files;
};

// vantord reads the password from each of these and logs in with it: the
// broker takes nothing else.
TEST_P(VantordPasswordFile, IsTakenAndLogsIn)
{
    const TakenCase &c = GetParam();
    std::string pw = files.write("pw", "s3cret\n", c.mode);
    ASSERT_EQ(chown(pw.c_str(), 0, c.group), 0) << std::strerror(errno);
    // A key file naming a file vantord would refuse: the command line's
    // file replaces it, and only that one is read.
    std::string refused = files.write("refused", "wrong\n", 0644);
    std::string conf = files.write(
        "vantord.conf", "[vantord]\nusername=vantor\npassword-file=" +
                            (c.from_file ? pw : refused) + "\n");
    std::vector<std::string> args = {"--config=" + conf};
    if (!c.from_file)
        args.push_back("--password-file=" + pw);
    if (c.socket != nullptr)
        args.push_back(std::string("--socket-group=") + c.socket);
    start(args, password_broker(files));

    Reply r = Client().publish("login/x", {'1'}, 1);
    EXPECT_EQ(r.type, kPuback) << r.text;
    EXPECT_TRUE(r.ack);
    EXPECT_EQ(service->log().find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, VantordPasswordFile,
    ::testing::Values(
        TakenCase{"mode_0600", 0600, 0, nullptr, false},
        TakenCase{"mode_0640", 0640, 0, nullptr, false},
        TakenCase{"mode_0400", 0400, 0, nullptr, false},
        TakenCase{"mode_0640_from_the_key_file", 0640, 0, nullptr, true},
        // Group-readable is fine when the group is not the clients'.
        TakenCase{"mode_0640_other_group_than_the_socket", 0640, 4242, "4243",
                  false},
        TakenCase{"mode_0600_group_of_the_socket", 0600, 4242, "4242", false}),
    [](const ::testing::TestParamInfo<TakenCase> &i) {
        return std::string(i.param.name);
    });

// ---------------------------------------------------------------- dumps

struct DumpCase {
    const char *name;
    bool password;
    bool client_key;
    bool dumpable;
};

void PrintTo(const DumpCase &c, std::ostream *os)
{
    *os << c.name;
}

class VantordDumpable : public ::testing::TestWithParam<DumpCase>
{
};

// The kernel gives a process that is not dumpable files in /proc/PID (all
// but the directory itself) owned by root, whoever it runs as; so vantord
// runs as nobody here, and the owner of /proc/PID/status tells whether it
// can be dumped.
TEST_P(VantordDumpable, WhileItHoldsASecret)
{
    const DumpCase &c = GetParam();
    struct passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and the user nobody";
    uid_t uid = nobody->pw_uid;
    gid_t gid = nobody->pw_gid;

    // Everything vantord reads must be readable by nobody: the password
    // file is nobody's own, the certificates are for everyone.
    TempDir files;
    ASSERT_EQ(chmod(files.path().c_str(), 0755), 0);
    std::string conf = files.write("vantord.conf", "", 0644);
    std::string pw = files.write("pw", "s3cret\n", 0600);
    ASSERT_EQ(chown(pw.c_str(), uid, gid), 0);
    TestCerts certs;
    certs.make_ca("ca");
    certs.sign("client", "ca");
    ASSERT_EQ(chmod(certs.dir().path().c_str(), 0755), 0);
    for (const char *f : {"ca.pem", "client.pem", "client.key"})
        ASSERT_EQ(chmod(certs.file(f).c_str(), 0644), 0);
    // The socket's directory, which nobody could not make in /run. An
    // earlier vantord of this process may have left one of root's; and the
    // one made here goes again at the end, since a vantord run as root
    // refuses a directory of nobody's.
    unlink(kSocketPath);
    rmdir("/run/vantord");
    ASSERT_EQ(mkdir("/run/vantord", 0755), 0) << std::strerror(errno);
    struct RemoveRunDir {
        ~RemoveRunDir()
        {
            unlink(kSocketPath);
            rmdir("/run/vantord");
        }
    } remove_run_dir;
    ASSERT_EQ(chown("/run/vantord", uid, gid), 0);

    Mosquitto broker;
    std::vector<std::string> args = {
        "--config=" + conf, "--broker-port=" + std::to_string(broker.port())};
    if (c.password) {
        args.push_back("--username=vantor");
        args.push_back("--password-file=" + pw);
    }
    if (c.client_key) {
        args.push_back("--cafile=" + certs.file("ca.pem"));
        args.push_back("--certfile=" + certs.file("client.pem"));
        args.push_back("--keyfile=" + certs.file("client.key"));
    }
    std::vector<std::string> argv = {
        SETPRIV_PATH, "--reuid=" + std::to_string(uid),
        "--regid=" + std::to_string(gid), "--clear-groups", "--"};
    std::vector<std::string> vantord = vantord_argv(args, files);
    argv.insert(argv.end(), vantord.begin(), vantord.end());
    Child child;
    child.start(argv, files.file("vantord.log"));
    // The socket file appears once vantord has read its settings and
    // listens.
    struct stat st;
    ASSERT_TRUE(eventually(
        [&] { return !child.running() || stat(kSocketPath, &st) == 0; }));
    ASSERT_TRUE(child.running()) << read_file(files.file("vantord.log"));

    std::string proc = "/proc/" + std::to_string(child.pid());
    std::string status = read_file(proc + "/status");
    EXPECT_NE(status.find("\nUid:\t" + std::to_string(uid) + "\t"),
              std::string::npos)
        << status;
    ASSERT_EQ(stat((proc + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.dumpable ? uid : 0u);

    child.signal(SIGTERM);
    EXPECT_EQ(exit_code(child.wait()), 0)
        << read_file(files.file("vantord.log"));
    EXPECT_EQ(read_file(files.file("vantord.log")).find("s3cret"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, VantordDumpable,
    ::testing::Values(DumpCase{"no_secret", false, false, true},
                      DumpCase{"password", true, false, false},
                      DumpCase{"client_key", false, true, false}),
    [](const ::testing::TestParamInfo<DumpCase> &i) {
        return std::string(i.param.name);
    });

} // namespace
} // namespace vt
