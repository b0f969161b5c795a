// A broker that wants a login and refuses some topics, over MQTT 5, where
// a refusal reaches the publisher as a reason code.
#include <gtest/gtest.h>

#include "fixture.h"

namespace vt
{
namespace
{

// Runs vantord over MQTT 5 against a broker with a password file and an access list, and checks
// how accepted and refused messages and a failed login show up in replies, statistics and the log.
// secured_broker writes the broker's files and returns the configuration naming them, so it has to
// run before the broker starts. One test logs in and mixes permitted with denied topics; the other
// gives a wrong password and watches vantord stay up without a broker.
class VantordMqtt5 : public ServiceTest
{
  protected:
    // A broker that knows the user "vantor" with the password "s3cret",
    // who may read everything and write below allowed/ only.
    std::string secured_broker()
    {
        Child passwd;
        passwd.start({MOSQUITTO_PASSWD_PATH, "-b", "-c", files.file("passwd"),
                      "vantor", "s3cret"},
                     files.file("passwd.log"));
        // EXPECT, since ASSERT's bare return does not compile in a function returning a string.
        EXPECT_EQ(exit_code(passwd.wait()), 0)
            << read_file(files.file("passwd.log"));
        std::string acl = files.write(
            "acl", "user vantor\ntopic write allowed/#\ntopic read #\n");
        return "allow_anonymous false\npassword_file " + files.file("passwd") +
               "\nacl_file " + acl + "\n";
    }

    TempDir files;
};

TEST_F(VantordMqtt5, LogsInFromThePasswordFileAndReportsRefusals)
{
    // The newline is not part of the password: the broker was given s3cret without one.
    std::string pw = files.write("pw", "s3cret\n", 0600);
    start({"--mqtt-version=5", "--username=vantor", "--password-file=" + pw},
          secured_broker());
    Subscriber sub(broker->port(), "#", "vantor", "s3cret");
    Client client;

    Reply ok = client.publish("allowed/x", {'1'}, 1);
    EXPECT_EQ(ok.type, kPuback) << ok.text;
    EXPECT_TRUE(ok.ack);
    for (int qos : {1, 2}) {
        Reply refused = client.publish("denied/x", {'2'}, qos);
        EXPECT_EQ(refused.type, kPuback) << "qos " << qos << refused.text;
        EXPECT_FALSE(refused.ack) << "qos " << qos;
    }
    // Goes last at qos 2 as the marker for until, so a denied message that got through would make
    // got longer than 2.
    ASSERT_EQ(client.publish("allowed/end", {}, 2).type, kPuback);
    std::vector<Message> got = sub.until("allowed/end");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].topic, "allowed/x");
    // Counted as the broker's refusals, the rest as confirmed.
    std::string stats = client.stats().text;
    // Four publishes: allowed/x and allowed/end confirmed, denied/x refused at qos 1 and 2. The
    // closing comma keeps 2 from matching 20.
    EXPECT_NE(stats.find("\"received\":4,\"confirmed\":2,"), std::string::npos)
        << stats;
    EXPECT_NE(stats.find("\"by_broker\":2,"), std::string::npos) << stats;

    EXPECT_EQ(service->log().find("s3cret"), std::string::npos);
}

TEST_F(VantordMqtt5, WrongPasswordIsLoggedAndLeavesItDisconnected)
{
    std::string pw = files.write("pw", "wrong\n", 0600);
    broker = std::make_unique<Mosquitto>(secured_broker());
    // The constructor waits only for the service socket, not for the login, hence the polling of
    // the log below.
    service = std::make_unique<Vantord>(std::vector<std::string>{
        "--mqtt-version=5", "--username=vantor", "--password-file=" + pw,
        "--broker-port=" + std::to_string(broker->port())});
    EXPECT_TRUE(eventually([&] {
        return service->log().find("refused the connection") !=
               std::string::npos;
    })) << service->log();
    Reply status = Client().status();
    EXPECT_FALSE(status.flag1);
    Reply r = Client().publish("allowed/x", {'1'}, 1);
    EXPECT_EQ(r.code, 1);
    // The password here is the word itself, so no log message may contain "wrong" for any reason.
    EXPECT_EQ(service->log().find("wrong"), std::string::npos);
    // Why, for vantor-status to tell.
    std::string stats = Client().stats().text;
    EXPECT_NE(stats.find("\"last_failure\":\"cannot connect to the MQTT "
                         "broker at 127.0.0.1:" +
                         std::to_string(broker->port()) +
                         ": the broker refused the connection: "),
              std::string::npos)
        << stats;
    EXPECT_NE(stats.find("\"connected\":false,"), std::string::npos) << stats;
}

} // namespace
} // namespace vt
