// TLS to the broker: vantord trusts only the CA it is given and can
// present a client certificate.
#include <atomic>
#include <cstdio>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"

namespace vt
{
namespace
{

class VantordTls : public ServiceTest
{
  protected:
    void SetUp() override
    {
        ca = certs.make_ca("ca");
        other_ca = certs.make_ca("other");
        certs.sign("server", "ca");
        certs.sign("client", "ca");
    }

    std::string broker_tls() const
    {
        return "cafile " + ca + "\ncertfile " + certs.file("server.pem") +
               "\nkeyfile " + certs.file("server.key") +
               "\nrequire_certificate true\n";
    }

    TestCerts certs;
    std::string ca;
    std::string other_ca;
};

TEST_F(VantordTls, PublishesOverTlsWithAClientCertificate)
{
    start({"--cafile=" + ca, "--certfile=" + certs.file("client.pem"),
           "--keyfile=" + certs.file("client.key")},
          broker_tls());
    Reply r = Client().publish("tls/x", {'t'}, 1);
    EXPECT_EQ(r.type, kPuback) << r.text;
    EXPECT_TRUE(r.ack);
}

TEST_F(VantordTls, BrokerSignedByAnotherCaIsNotTrusted)
{
    broker = std::make_unique<Mosquitto>(broker_tls());
    service = std::make_unique<Vantord>(std::vector<std::string>{
        "--cafile=" + other_ca, "--certfile=" + certs.file("client.pem"),
        "--keyfile=" + certs.file("client.key"),
        "--broker-port=" + std::to_string(broker->port())});
    EXPECT_TRUE(eventually([&] {
        return service->log().find("cannot connect") != std::string::npos;
    })) << service->log();
    EXPECT_FALSE(Client().status().flag1);
    // A refusal only an operator can end: the stats say so in a few words.
    std::string stats = Client().stats().text;
    EXPECT_NE(stats.find("\"refused_login\":\"the TLS certificate check "
                         "failed\""),
              std::string::npos)
        << stats << "\n"
        << service->log();
}

// A client certificate renewed on disk is taken up on SIGHUP: the session
// is renewed once what is in flight is confirmed, and nothing published
// meanwhile is lost. Which certificate a session has shows in what the
// broker lets it publish: it takes the certificate's name as the user's.
TEST_F(VantordTls, RenewedCertificateIsUsedAfterSighupWithNothingLost)
{
    certs.sign("old", "ca", "client-old");
    certs.sign("new", "ca", "client-new");
    TempDir files;
    std::string cert =
        files.write("client.pem", read_file(certs.file("old.pem")));
    std::string key =
        files.write("client.key", read_file(certs.file("old.key")), 0600);
    std::string acl = files.write("acl", "user client-old\ntopic write old/#\n"
                                         "user client-new\ntopic write old/#\n"
                                         "topic write new/#\n");
    start({"--mqtt-version=5", "--cafile=" + ca, "--certfile=" + cert,
           "--keyfile=" + key},
          broker_tls() + "use_identity_as_username true\nacl_file " + acl +
              "\n");
    Client client;
    Reply before = client.publish("new/x", {'n'}, 1);
    ASSERT_EQ(before.type, kPuback) << before.text;
    ASSERT_FALSE(before.ack) << "the old certificate may publish to new/#";

    // Publications go on throughout; every one must be confirmed.
    std::atomic<bool> done{false};
    std::atomic<int> sent{0}, failed{0};
    std::string first_failure;
    std::thread load([&] {
        Client c;
        while (!done) {
            Reply r = c.publish("old/" + std::to_string(sent.load()), {'o'}, 1);
            sent++;
            if (!r.ack && failed++ == 0)
                first_failure = r.text;
        }
    });
    // Renewed the way a tool does it: a new file put in place.
    std::rename(
        files.write("next.key", read_file(certs.file("new.key")), 0600).c_str(),
        key.c_str());
    std::rename(
        files.write("next.pem", read_file(certs.file("new.pem"))).c_str(),
        cert.c_str());
    service->child().signal(SIGHUP);
    bool renewed =
        eventually([&] { return client.publish("new/x", {'n'}, 1).ack; },
                   milliseconds(15000));
    int at_renewal = sent.load();
    eventually([&] { return sent.load() > at_renewal + 20; },
               milliseconds(5000));
    done = true;
    load.join();
    EXPECT_TRUE(renewed) << service->log();
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(failed.load(), 0) << first_failure << "\n" << service->log();
    std::string log = service->log();
    EXPECT_NE(log.find("the TLS files changed"), std::string::npos) << log;
    EXPECT_EQ(log.find("nothing changed"), std::string::npos) << log;
}

// The TLS options reach the handshake, against OpenSSL's own server held
// to TLS 1.2 and one cipher, or with a certificate for another name. A
// handshake that succeeds ends at the CONNACK the server never sends.
TEST_F(VantordTls, TheTlsOptionsReachTheHandshake)
{
    certs.sign("elsewhere", "ca", "other.example", "DNS:other.example");
    const std::string only = "ECDHE-ECDSA-AES256-GCM-SHA384";
    const char *shook = "sent no CONNACK";
    struct Case {
        const char *what;
        std::string cert; // the server's
        std::vector<std::string> server;
        std::vector<std::string> args;
        const char *logged;
        const char *server_said = ""; // in its output
    };
    const Case cases[] = {
        // The only TLS 1.2 cipher offered: last in the list, but for the
        // renegotiation marker.
        {"TLS 1.2 and its one cipher, and ALPN",
         "server",
         {"-tls1_2", "-cipher", only},
         {"--ciphers=" + only, "--alpn=mqtt"},
         shook,
         "TLS_AES_128_GCM_SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:TLS_EMPTY_"},
        {"TLS 1.3 asked of a TLS 1.2 server",
         "server",
         {"-tls1_2"},
         {"--tls-version=tlsv1.3"},
         "cannot connect"},
        {"no cipher in common",
         "server",
         {"-tls1_2", "-cipher", only},
         {"--ciphers=ECDHE-ECDSA-AES128-GCM-SHA256"},
         "cannot connect"},
        {"a certificate for another name",
         "elsewhere",
         {},
         {},
         "certificate verify failed"},
        {"the same, the name unchecked",
         "elsewhere",
         {},
         {"--tls-insecure=true"},
         shook},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        int port = free_port();
        std::vector<std::string> argv = {OPENSSL_PATH,
                                         "s_server",
                                         "-rev",
                                         "-accept",
                                         "127.0.0.1:" + std::to_string(port),
                                         "-cert",
                                         certs.file(c.cert + ".pem"),
                                         "-key",
                                         certs.file(c.cert + ".key")};
        argv.insert(argv.end(), c.server.begin(), c.server.end());
        Child server;
        server.start(argv, dir.file("s_server.log"));
        // Not probed with a connection: one that fails its handshake ends
        // the server. It echoes lines, so it never answers the CONNECT.
        ASSERT_TRUE(eventually([&] {
            return read_file(dir.file("s_server.log")).find("ACCEPT") !=
                   std::string::npos;
        })) << read_file(dir.file("s_server.log"));
        std::vector<std::string> args = {
            "--cafile=" + ca, "--broker-port=" + std::to_string(port)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Vantord v(args);
        EXPECT_TRUE(eventually([&] {
            std::string log = v.log();
            return log.find(shook) != std::string::npos ||
                   log.find("cannot connect") != std::string::npos;
        }));
        std::string log = v.log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        if (c.logged != shook) {
            EXPECT_EQ(log.find(shook), std::string::npos) << log;
        }
        // Refused in the handshake, not before it.
        EXPECT_EQ(log.find("Connection refused"), std::string::npos) << log;
        bool insecure = log.find("tls-insecure is on") != std::string::npos;
        EXPECT_EQ(insecure,
                  !c.args.empty() && c.args[0] == "--tls-insecure=true")
            << log;
        EXPECT_NE(read_file(dir.file("s_server.log")).find(c.server_said),
                  std::string::npos)
            << read_file(dir.file("s_server.log"));
        EXPECT_EQ(v.stop(), 0) << log;
    }
}

} // namespace
} // namespace vt
