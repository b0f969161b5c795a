// TLS to the broker: vantord trusts only the CA it is given and can
// present a client certificate.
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

} // namespace
} // namespace vt
