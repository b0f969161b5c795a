// Settings from the key file and the command line.
#include <gtest/gtest.h>

#include "fixture.h"

namespace vt
{
namespace
{

// Runs vantord to its exit and returns the exit code and what it printed.
int run(const std::vector<std::string> &args, std::string *out)
{
    TempDir dir;
    Child child;
    child.start(vantord_argv(args, dir), dir.file("out"));
    int code = exit_code(child.wait());
    *out = read_file(dir.file("out"));
    return code;
}

TEST(VantordConfig, HelpDocumentsEverySetting)
{
    std::string out;
    ASSERT_EQ(run({"--help"}, &out), 0);
    for (const char *name :
         {"--listen", "--broker-host", "--broker-port", "--client-id",
          "--keepalive", "--mqtt-version", "--cafile", "--capath", "--certfile",
          "--keyfile", "--username", "--password-file", "--socket-mode",
          "--socket-group", "--allow-uid", "--allow-gid", "--max-payload",
          "--log-level", "--config"})
        EXPECT_NE(out.find(std::string(name) + "="), std::string::npos) << name;
    EXPECT_NE(out.find("[vantord]"), std::string::npos);
    EXPECT_NE(out.find("error code 3"), std::string::npos);
}

TEST(VantordConfig, UnusableSettingsStopVantordWithExit2)
{
    TempDir dir;
    std::string typo = dir.write("typo.conf", "[vantord]\nalow-uid=1000\n");
    std::string bad = dir.write("bad.conf", "[vantord]\nkeepalive=1\n");
    struct Case {
        std::vector<std::string> args;
        const char *named; // what the message must point at
    };
    const Case cases[] = {
        {{"--broker-port=65536"}, "--broker-port"},
        {{"--keepalive=4"}, "--keepalive"},
        {{"--mqtt-version=4"}, "--mqtt-version"},
        {{"--socket-mode=0999"}, "--socket-mode"},
        {{"--max-payload=1G"}, "--max-payload"},
        {{"--log-level=debug"}, "--log-level"},
        {{"--allow-uid=no-such-user-here"}, "--allow-uid"},
        {{"--socket-group=no-such-group-here"}, "--socket-group"},
        {{"--password-file=/nonexistent/pw", "--username=u"},
         "--password-file"},
        {{"--password-file=/dev/null"}, "--username"},
        {{"--certfile=/c.pem", "--cafile=/ca.pem"}, "--keyfile"},
        {{"--keyfile=/k.pem"}, "--cafile"},
        {{"--cafile=/nonexistent/ca.pem"}, "/nonexistent/ca.pem"},
        {{"--config=/nonexistent/vantord.conf"}, "/nonexistent/vantord.conf"},
        {{"--config=" + typo}, "alow-uid"},
        {{"--config=" + bad}, "keepalive"},
        {{"--no-such-option"}, "--no-such-option"},
        {{"stray"}, "stray"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(run(c.args, &out), 2) << c.args[0] << ": " << out;
        EXPECT_NE(out.find(c.named), std::string::npos)
            << c.args[0] << ": " << out;
    }
}

// A file's settings apply unless the command line names them too.
TEST(VantordConfig, CommandLineWinsOverTheKeyFile)
{
    Mosquitto broker;
    TempDir dir;
    std::string conf =
        dir.write("vantord.conf", "[vantord]\n"
                                  "listen=ipc:///run/vantord/from-file\n"
                                  "broker-port=1\n"
                                  "max-payload=8\n");
    Vantord service(
        {"--config=" + conf, "--broker-port=" + std::to_string(broker.port())},
        "ipc:///run/vantord/from-file");
    Client client("ipc:///run/vantord/from-file");
    ASSERT_TRUE(eventually([&] { return client.status().flag1; }))
        << service.log();
    EXPECT_EQ(client.publish("t", Bytes(8, 'x'), 1).type, kPuback);
    Reply r = client.publish("t", Bytes(9, 'x'), 1);
    EXPECT_EQ(r.type, kError);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(service.stop(), 0) << service.log();
}

} // namespace
} // namespace vt
