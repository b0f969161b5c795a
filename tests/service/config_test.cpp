// Settings from the key file and the command line.
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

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
    std::string bad_acl = dir.write("bad.acl", "uid 0\ntopic a/#\ntopics b\n");
    struct Case {
        std::vector<std::string> args;
        const char *named; // what the message must point at
    };
    const Case cases[] = {
        {{"--broker-port=65536"}, "--broker-port"},
        {{"--broker=mqtt:0"}, "--broker (mqtt:0)"},
        {{"--broker=::1"}, "brackets"},
        {{"--broker=[::1"}, "closing bracket"},
        {{"--broker=[::1]x"}, "--broker ([::1]x)"},
        {{"--broker=:1883"}, "names no host"},
        {{"--broker=,"}, "names no broker"},
        {{"--broker=a", "--broker-port=1884"}, "broker-host/broker-port"},
        {{"--broker=a", "--broker-host=b"}, "broker-host/broker-port"},
        {{"--broker-policy=random"}, "--broker-policy"},
        {{"--max-backoff=0"}, "--max-backoff"},
        {{"--keepalive=4"}, "--keepalive"},
        {{"--mqtt-version=4"}, "--mqtt-version"},
        {{"--socket-mode=0999"}, "--socket-mode"},
        {{"--max-payload=1G"}, "--max-payload"},
        {{"--store-max-bytes=0"}, "--store-max-bytes"},
        {{"--store-max-bytes=2T"}, "--store-max-bytes"},
        {{"--store-max-bytes=1025G"}, "--store-max-bytes"},
        {{"--store-max-age=-1"}, "--store-max-age"},
        {{"--store-drain-rate=1000001"}, "--store-drain-rate"},
        {{"--store-qos0=yes"}, "--store-qos0"},
        {{"--store-full=drop"}, "--store-full"},
        {{"--store-max-bytes-per-uid=2T"}, "--store-max-bytes-per-uid"},
        {{"--outbox-max-bytes-per-uid=1G"}, "--outbox-max-bytes-per-uid"},
        {{"--acl-file=/nonexistent/acl"}, "acl-file /nonexistent/acl: cannot"},
        {{"--acl-file=" + bad_acl}, ": line 3: 'topics' is not a rule"},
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
        // Placeholders and the topics they make.
        {{"--topic-prefix=fleet/%x/"}, "--topic-prefix"},
        {{"--topic-prefix=fleet/+/"}, "--topic-prefix"},
        {{"--state-topic=state/%"}, "--state-topic"},
        {{"--stats-topic=stats/%c"}, "--stats-topic"},
        {{"--client-id=dev-%c"}, "--client-id"},
        {{"--topic-prefix=%h/", "--state-topic=" + std::string(65535, 's')},
         "--state-topic"},
        {{"--state-topic=s", "--state-offline="}, "--state-offline"},
        {{"--stats-interval=0"}, "--stats-interval"},
        // TLS options without TLS, or out of its range.
        {{"--alpn=mqtt"}, "--cafile"},
        {{"--tls-insecure=true"}, "--cafile"},
        {{"--tls-version=tlsv1.1", "--cafile=/ca.pem"}, "--tls-version"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(run(c.args, &out), 2) << c.args[0] << ": " << out;
        EXPECT_NE(out.find(c.named), std::string::npos)
            << c.args[0] << ": " << out;
    }
}

// Files and names that libmosquitto or OpenSSL would trip over only when
// connecting (retrying for ever, or reporting a stale errno), or that
// would block vantord or give the password away: each stops vantord at
// start with exit status 2 and a message that names the setting, the file
// and what is wrong with it.
TEST(VantordConfig, FilesAndNamesThatCannotWorkStopVantordAtStart)
{
    TempDir dir;
    TestCerts certs;
    std::string ca = certs.make_ca("ca");
    certs.sign("client", "ca");
    certs.sign("other", "ca");
    std::string cert = certs.file("client.pem");
    std::string key = certs.file("client.key");
    std::string other_key = certs.file("other.key");
    std::string encrypted = dir.file("encrypted.key");
    Child openssl;
    openssl.start({OPENSSL_PATH, "pkey", "-in", key, "-aes256", "-passout",
                   "pass:secret", "-out", encrypted},
                  dir.file("openssl.log"));
    ASSERT_EQ(exit_code(openssl.wait()), 0)
        << read_file(dir.file("openssl.log"));

    std::string text = dir.write("text.pem", "not PEM at all\n");
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string empty_dir = dir.file("empty");
    ASSERT_EQ(mkdir(empty_dir.c_str(), 0755), 0);

    // A password file of the given mode, and group when not -1.
    auto password = [&](const std::string &name, const std::string &content,
                        mode_t mode, gid_t group = static_cast<gid_t>(-1)) {
        std::string path = dir.write(name, content, mode);
        if (group != static_cast<gid_t>(-1) &&
            chown(path.c_str(), 0, group) != 0)
            throw std::runtime_error("cannot chown " + path);
        return path;
    };
    std::string readable = password("pw-0644", "s3cret\n", 0644);
    std::string shared = password("pw-0666", "s3cret\n", 0666);
    std::string world_read = password("pw-0604", "s3cret\n", 0604);
    std::string world_write = password("pw-0602", "s3cret\n", 0602);
    std::string clients_read = password("pw-clients", "s3cret\n", 0640, 4242);
    std::string clients_write =
        password("pw-clients-w", "s3cret\n", 0620, 4242);
    std::string too_long =
        password("pw-long", std::string(65536, 'p') + "\n", 0600);
    std::string with_nul = password("pw-nul", std::string("s3\0cret", 7), 0600);
    std::string conf = dir.write("password.conf", "[vantord]\nusername=u\n"
                                                  "password-file=" +
                                                      readable + "\n");

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said; // all in the message
    };
    const std::string user = "--username=u";
    const Case cases[] = {
        {{"--client-id=" + std::string(65536, 'c')},
         {"--client-id", "65536 bytes", "65535"}},
        {{"--client-id=\xc3"}, {"--client-id", "UTF-8"}},
        {{"--client-id=a\x01z"}, {"--client-id", "control character"}},
        {{"--username=\xff\xfe"}, {"--username", "UTF-8"}},
        {{"--username=" + std::string(65536, 'u')}, {"--username", "65535"}},

        {{"--cafile=" + empty_dir},
         {"cafile " + empty_dir, "is a directory", "capath"}},
        {{"--cafile=" + fifo}, {"cafile " + fifo, "is a FIFO"}},
        {{"--cafile=" + text}, {"cafile " + text, "PEM CA certificates"}},
        {{"--cafile=" + key}, {"cafile " + key, "PEM CA certificates"}},
        {{"--capath=" + ca}, {"capath " + ca, "not a directory", "cafile"}},
        {{"--capath=" + empty_dir}, {"capath " + empty_dir, "rehash"}},
        {{"--cafile=" + ca, "--certfile=" + text, "--keyfile=" + key},
         {"certfile " + text, "PEM certificate"}},
        {{"--cafile=" + ca, "--certfile=" + fifo, "--keyfile=" + key},
         {"certfile " + fifo, "is a FIFO"}},
        {{"--cafile=" + ca, "--certfile=" + cert, "--keyfile=" + text},
         {"keyfile " + text, "PEM private key"}},
        {{"--cafile=" + ca, "--certfile=" + cert, "--keyfile=" + other_key},
         {"keyfile " + other_key, "not the private key of --certfile " + cert}},
        {{"--cafile=" + ca, "--certfile=" + cert, "--keyfile=" + encrypted},
         {"keyfile " + encrypted, "encrypted", "unencrypted"}},
        {{"--cafile=" + ca, "--certfile=" + cert, "--keyfile=" + empty_dir},
         {"keyfile " + empty_dir, "is a directory"}},
        {{"--cafile=" + ca, "--ciphers=NO-SUCH-CIPHER"},
         {"--ciphers NO-SUCH-CIPHER", "names no cipher"}},

        {{user, "--password-file=" + readable},
         {"password-file " + readable, "mode 0644", "chmod o-rwx"}},
        {{user, "--password-file=" + shared},
         {"password-file " + shared, "mode 0666", "chmod o-rwx"}},
        {{user, "--password-file=" + world_read},
         {"password-file " + world_read, "mode 0604"}},
        {{user, "--password-file=" + world_write},
         {"password-file " + world_write, "mode 0602"}},
        {{"--config=" + conf}, {"password-file " + readable, "mode 0644"}},
        {{user, "--password-file=" + clients_read, "--socket-group=4242"},
         {"password-file " + clients_read, "--socket-group", "chgrp"}},
        {{user, "--password-file=" + clients_write, "--socket-group=4242"},
         {"password-file " + clients_write, "--socket-group", "chgrp"}},
        {{user, "--password-file=" + fifo},
         {"password-file " + fifo, "is a FIFO", "regular file"}},
        {{user, "--password-file=" + empty_dir},
         {"password-file " + empty_dir, "is a directory", "regular file"}},
        {{user, "--password-file=/dev/null"},
         {"password-file /dev/null", "is a character device"}},
        {{user, "--password-file=" + too_long},
         {"password-file " + too_long, "65535"}},
        {{user, "--password-file=" + with_nul},
         {"password-file " + with_nul, "NUL"}},
    };
    for (const Case &c : cases) {
        std::string out;
        std::string shown = c.args.back().substr(0, 80);
        // A FIFO that blocked it would show as no exit within the bound.
        EXPECT_EQ(run(c.args, &out), 2) << shown << ": " << out;
        for (const std::string &s : c.said)
            EXPECT_NE(out.find(s), std::string::npos)
                << shown << ": no \"" << s << "\" in: " << out;
        EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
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
