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

} // namespace
} // namespace vt
