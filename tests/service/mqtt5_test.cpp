// A broker that wants a login and refuses some topics, over MQTT 5, where
// a refusal reaches the publisher as a reason code; and the MQTT 5
// properties of publications, sent as they were asked for, counted down
// in the store, dropped over MQTT 3.1.1 with the acknowledgement saying
// so.
#include <chrono>
#include <csignal>
#include <thread>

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

// Every property there is, user properties out of alphabetical order and
// one name twice, so that their order shows.
Props all_props()
{
    Props p;
    p.expiry_s = 600;
    p.payload_utf8 = true;
    p.content_type = "application/json; charset=utf-8";
    p.response_topic = "replies/meter-7";
    p.correlation_data = {0x00, 0xff, 0x10, 0x00};
    p.user = {{"serial", "M-0042"},
              {"at", "2027-01-02T23:00:00Z"},
              {"serial", "second"},
              {"", "empty name"},
              {"ünït", ""}};
    return p;
}

class VantordProperties : public ServiceTest
{
  protected:
    // vantord with a store, the broker gone, and publications acknowledged
    // as stored; then the broker back with an MQTT 5 subscriber on it
    // before vantord sends anything (vantord is held stopped meanwhile).
    void start_stored(std::vector<std::string> args)
    {
        args.push_back("--store-file=" + files.file("outbox.db"));
        start(args);
        broker->stop();
        ASSERT_TRUE(wait_connected(false)) << service->log();
    }
    std::unique_ptr<Subscriber> broker_back()
    {
        service->child().signal(SIGSTOP);
        broker->start();
        auto sub =
            std::make_unique<Subscriber>(broker->port(), "p/#", "", "", true);
        service->child().signal(SIGCONT);
        return sub;
    }

    TempDir files;
};

// Over MQTT 5 the subscriber gets each property as the client gave it, at
// every qos (qos 0 and 1 go out straight from the request, qos 2 too);
// one without properties gets none.
TEST_F(VantordProperties, ReachAnMqtt5SubscriberAsTheyWereSent)
{
    start({"--mqtt-version=5"});
    Subscriber sub(broker->port(), "p/#", "", "", true);
    Client client;
    const Props sent = all_props();
    for (int qos = 0; qos <= 2; qos++) {
        Reply r =
            client.publish("p/" + std::to_string(qos), {'{', '}'}, qos, sent);
        EXPECT_EQ(r.type, kPuback) << r.text;
        EXPECT_TRUE(r.ack);
        EXPECT_FALSE(r.props_dropped) << "qos " << qos;
    }
    ASSERT_EQ(client.publish("p/end", {'x'}, 2).type, kPuback);
    std::vector<Message> got = sub.until("p/end");
    ASSERT_EQ(got.size(), 4u) << service->log();
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(got[i].topic);
        Props p = got[i].props;
        // The broker sends what is left of it, which may be a second less.
        EXPECT_LE(p.expiry_s, sent.expiry_s);
        EXPECT_GE(p.expiry_s, sent.expiry_s - 2);
        p.expiry_s = sent.expiry_s;
        EXPECT_TRUE(p == sent);
        EXPECT_EQ(p.user, sent.user);
    }
    EXPECT_TRUE(got[3].props == Props());
}

// Over MQTT 3.1.1 (the default) the properties are not sent, and every
// acknowledgement of a publication that had some says so, the stored one
// too; one without properties is acknowledged as before.
TEST_F(VantordProperties, OverMqtt311AreDroppedAndTheAcknowledgementSaysSo)
{
    start_stored({});
    Client client;
    Reply stored = client.publish("p/stored", {'s'}, 1, all_props());
    EXPECT_TRUE(stored.ack && stored.stored) << stored.text;
    EXPECT_TRUE(stored.props_dropped);
    Reply plain_stored = client.publish("p/plain-stored", {'s'}, 1);
    EXPECT_TRUE(plain_stored.ack && plain_stored.stored) << plain_stored.text;
    EXPECT_FALSE(plain_stored.props_dropped);

    std::unique_ptr<Subscriber> sub = broker_back();
    ASSERT_EQ(sub->wait_for(2).size(), 2u) << service->log();
    ASSERT_TRUE(wait_connected(true));
    Reply live = client.publish("p/live", {'l'}, 1, all_props());
    EXPECT_TRUE(live.ack && !live.stored) << live.text;
    EXPECT_TRUE(live.props_dropped);
    Reply plain = client.publish("p/plain", {'l'}, 1);
    EXPECT_TRUE(plain.ack && !plain.props_dropped) << plain.text;

    std::vector<Message> got = sub->until("p/plain");
    ASSERT_EQ(got.size(), 4u) << service->log();
    for (const Message &m : got)
        EXPECT_TRUE(m.props == Props()) << m.topic;
}

// A stored publication's expiry counts down while it waits: the broker is
// told what is left, the shorter of its own and store-max-age's; one whose
// expiry passed in the store is not sent, and counted as expired. Its
// other properties come through the store as they were.
TEST_F(VantordProperties, ExpiryCountsDownInTheStore)
{
    start_stored({"--mqtt-version=5", "--store-max-age=3600"});
    Client client;
    Props own = all_props();
    own.expiry_s = 1800; // shorter than store-max-age
    Props late = own;
    late.expiry_s = 1000000; // longer: store-max-age's is sent
    Props brief;
    brief.expiry_s = 2; // passes while stored
    brief.user = {{"k", "v"}};
    for (const auto &c :
         {std::make_pair("p/own", own), std::make_pair("p/brief", brief),
          std::make_pair("p/late", late)}) {
        Reply r = client.publish(c.first, {'x'}, 1, c.second);
        ASSERT_TRUE(r.ack && r.stored) << c.first << ": " << r.text;
    }
    auto stored_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));

    std::unique_ptr<Subscriber> sub = broker_back();
    std::vector<Message> got = sub->until("p/late");
    auto waited =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now() - stored_at)
                                  .count());
    ASSERT_EQ(got.size(), 2u) << service->log();
    EXPECT_EQ(got[0].topic, "p/own");
    EXPECT_LE(got[0].props.expiry_s, 1800u - 3);
    EXPECT_GE(got[0].props.expiry_s, 1800u - waited - 2);
    EXPECT_EQ(got[0].props.user, own.user);
    EXPECT_EQ(got[0].props.content_type, own.content_type);
    EXPECT_EQ(got[0].props.correlation_data, own.correlation_data);
    EXPECT_EQ(got[1].topic, "p/late");
    EXPECT_LE(got[1].props.expiry_s, 3600u - 3);
    EXPECT_GE(got[1].props.expiry_s, 3600u - waited - 2);

    std::string stats = client.stats().text;
    EXPECT_NE(stats.find("\"expired\":1"), std::string::npos) << stats;
    EXPECT_NE(service->log().find("whose message expiry interval passed "
                                  "while stored"),
              std::string::npos)
        << service->log();
}

// The error answers say whether anything was published, by their kind:
// a refused property, no broker, and a broker that does not confirm in
// time (which may still deliver it).
TEST_F(VantordProperties, ErrorAnswersSayWhetherNothingWasPublished)
{
    start({"--mqtt-version=5"});
    Client client;
    Props bad;
    bad.response_topic = "replies/#";
    Reply invalid = client.publish("p/x", {'x'}, 1, bad);
    EXPECT_EQ(invalid.code, 2) << invalid.text;
    EXPECT_EQ(invalid.text,
              "invalid response topic: wildcards '+' and '#' are not allowed");
    EXPECT_TRUE(invalid.not_published);

    broker->pause();
    Reply unconfirmed = client.publish("p/x", {'x'}, 1);
    EXPECT_EQ(unconfirmed.code, 3) << unconfirmed.text;
    EXPECT_NE(unconfirmed.text.find("may still be delivered"),
              std::string::npos)
        << unconfirmed.text;
    EXPECT_FALSE(unconfirmed.not_published);
    broker->resume();

    broker->stop();
    ASSERT_TRUE(wait_connected(false)) << service->log();
    Reply down = client.publish("p/x", {'x'}, 1, all_props());
    EXPECT_EQ(down.code, 1) << down.text;
    EXPECT_TRUE(down.not_published);
}

} // namespace
} // namespace vt
