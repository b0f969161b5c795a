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
        ca = make_ca("ca");
        other_ca = make_ca("other");
        sign("server", "ca");
        sign("client", "ca");
    }

    void openssl(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {OPENSSL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c;
        c.start(argv, certs.file("openssl.log"));
        ASSERT_EQ(exit_code(c.wait()), 0)
            << read_file(certs.file("openssl.log"));
    }

    std::string make_ca(const std::string &name)
    {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                 "-subj", "/CN=vantord test " + name, "-keyout",
                 certs.file(name + ".key"), "-out", certs.file(name + ".pem")});
        return certs.file(name + ".pem");
    }

    // A certificate for 127.0.0.1, which is what vantord dials.
    void sign(const std::string &name, const std::string &ca_name)
    {
        std::string ext =
            certs.write(name + ".ext", "subjectAltName=IP:127.0.0.1\n");
        openssl({"req", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                 "/CN=127.0.0.1", "-keyout", certs.file(name + ".key"), "-out",
                 certs.file(name + ".csr")});
        openssl({"x509", "-req", "-in", certs.file(name + ".csr"), "-CA",
                 certs.file(ca_name + ".pem"), "-CAkey",
                 certs.file(ca_name + ".key"), "-CAcreateserial", "-days", "2",
                 "-extfile", ext, "-out", certs.file(name + ".pem")});
    }

    std::string broker_tls() const
    {
        return "cafile " + ca + "\ncertfile " + certs.file("server.pem") +
               "\nkeyfile " + certs.file("server.key") +
               "\nrequire_certificate true\n";
    }

    TempDir certs;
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
}

} // namespace
} // namespace vt
