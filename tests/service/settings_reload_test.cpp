// The settings read in this process: the defaults --help shows, which
// file a reload reads, what the command line still decides, where a
// reload's faults go and how changes are told.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "config.h"

using namespace vantord;

namespace
{

// config_load with args (the program name left out).
int load(std::vector<std::string> args, Config *cfg)
{
    std::vector<char *> argv = {const_cast<char *>("vantord")};
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return config_load(static_cast<int>(argv.size() - 1), argv.data(), cfg);
}

// The broker list as written on the command line and in the file, and the
// one entry broker-host and broker-port make without it.
TEST(BrokerList, EntriesAsWrittenInEitherSource)
{
    char tmpl[] = "/tmp/vantord-brokers-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string file = std::string(tmpl) + "/vantord.conf";
    std::ofstream(file) << "[vantord]\nbroker = a.example:8883, [::1];b\n";
    std::string none = "--config=" + std::string(tmpl) + "/empty.conf";
    std::ofstream(none.substr(9)) << "[vantord]\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> entries; // broker_text of broker_list
    };
    const Case cases[] = {
        {{none}, {"127.0.0.1:1883"}},
        {{none, "--broker-host=h", "--broker-port=2"}, {"h:2"}},
        {{none, "--broker=a:1", "--broker=[fe80::1%lo]:2,b"},
         {"a:1", "[fe80::1%lo]:2", "b:1883"}},
        {{"--config=" + file}, {"a.example:8883", "[::1]:1883", "b:1883"}},
        // The command line's list replaces the file's.
        {{"--config=" + file, "--broker=c"}, {"c:1883"}},
    };
    for (const Case &c : cases) {
        Config cfg;
        ASSERT_EQ(load(c.args, &cfg), -1) << c.args.back();
        std::vector<std::string> got;
        for (const BrokerEntry &e : broker_list(cfg))
            got.push_back(broker_text(e));
        EXPECT_EQ(got, c.entries) << c.args.back();
    }
    std::remove(file.c_str());
    std::remove(none.substr(9).c_str());
    rmdir(tmpl);
}

class SettingsReload : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vantord-reload-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path = dir_ + "/vantord.conf";
    }
    void TearDown() override
    {
        std::remove(path.c_str());
        rmdir(dir_.c_str());
    }
    void write(const std::string &text)
    {
        std::ofstream(path, std::ios::trunc) << text;
    }
    // Starts as vantord would with args (the program name left out).
    void start(std::vector<std::string> args)
    {
        ASSERT_EQ(load(args, &running), -1);
    }

    std::string dir_;
    std::string path;
    Config running;
};

TEST_F(SettingsReload, ReadsTheFileReadAtStartEvenWithoutConfigOption)
{
    // As with /etc/vantord.conf, read at start without --config: the
    // reload reads that file, and it must still be there.
    write("[vantord]\nallow-uid=5\n");
    start({"--config=" + path});
    running.args.clear();
    ASSERT_EQ(running.config_file, path);

    write("[vantord]\nallow-uid=5;6\nlog-level=info\n");
    Config fresh;
    std::string why;
    std::vector<std::string> warnings;
    ASSERT_TRUE(config_reload(running, &fresh, &why, &warnings)) << why;
    EXPECT_EQ(fresh.allow_uids, (std::vector<uid_t>{5, 6}));
    EXPECT_EQ(fresh.log_level, Level::info);
    EXPECT_EQ(fresh.config_file, path);

    std::remove(path.c_str());
    Config gone;
    EXPECT_FALSE(config_reload(running, &gone, &why, &warnings));
    EXPECT_NE(why.find(path), std::string::npos) << why;
}

TEST_F(SettingsReload, CommandLineStillWinsAndErrorsAreReturnedNotPrinted)
{
    write("[vantord]\nallow-uid=5\nbroker-port=1000\n");
    start({"--config=" + path, "--allow-uid=7", "--broker-port=2000"});
    EXPECT_EQ(running.allow_uids, (std::vector<uid_t>{7}));

    write("[vantord]\nallow-uid=8\nbroker-port=3000\nmax-qos=1\n");
    Config fresh;
    std::string why;
    std::vector<std::string> warnings;
    ASSERT_TRUE(config_reload(running, &fresh, &why, &warnings)) << why;
    EXPECT_EQ(fresh.allow_uids, (std::vector<uid_t>{7}));
    EXPECT_EQ(fresh.broker_port, 2000);
    EXPECT_EQ(fresh.max_qos, 1);

    write("[vantord]\nmax-qos=3\n");
    Config bad;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config_reload(running, &bad, &why, &warnings));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(why.find("max-qos"), std::string::npos) << why;
    EXPECT_NE(why.find("must be 0, 1 or 2"), std::string::npos) << why;

    // The next start-up reports on stderr again.
    Config later;
    std::vector<char *> argv = {const_cast<char *>("vantord"),
                                const_cast<char *>("--max-qos=9"), nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_load(2, argv.data(), &later), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("--max-qos"),
              std::string::npos);
}

TEST_F(SettingsReload, ChangesAreNamedWithTheirValuesButThePassword)
{
    std::string pw = dir_ + "/password";
    std::ofstream(pw) << "first-secret\n";
    chmod(pw.c_str(), 0600); // a password file others can read is refused
    write("[vantord]\nusername=u\npassword-file=" + pw +
          "\nallow-gid=4\nsocket-mode=0600\n");
    start({"--config=" + path});

    std::ofstream(pw, std::ios::trunc) << "second-secret\n";
    write("[vantord]\nusername=u\npassword-file=" + pw +
          "\nallow-uid=1;2\nsocket-mode=0640\nlog-level=warning\n");
    Config fresh;
    std::string why;
    std::vector<std::string> warnings;
    ASSERT_TRUE(config_reload(running, &fresh, &why, &warnings)) << why;
    std::remove(pw.c_str());

    struct Want {
        const char *name, *before, *after;
        bool in_place;
    };
    // In the order of --help.
    const Want want[] = {
        {"password-file", "", "", false},
        {"socket-mode", "0600", "0640", false},
        {"allow-uid", "(none)", "1,2", true},
        {"allow-gid", "4", "(none)", true},
        {"log-level", "notice", "warning", true},
    };
    std::vector<SettingChange> got = config_changes(running, fresh);
    ASSERT_EQ(got.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].before, want[i].before);
        EXPECT_EQ(got[i].after, want[i].after);
        EXPECT_EQ(got[i].in_place, want[i].in_place);
    }
    EXPECT_TRUE(config_changes(fresh, fresh).empty());
}

// Each default --help shows, given as the setting's value, is what a fresh
// Config holds: --help shows the defaults the struct has, each in a form
// its setting reads back (1M, not 1048576K).
TEST_F(SettingsReload, EveryDefaultInTheHelpReadsBackAsTheDefault)
{
    write("[vantord]\n");
    Config shown;
    testing::internal::CaptureStdout();
    ASSERT_EQ(load({"--help"}, &shown), 0);
    std::string help = testing::internal::GetCapturedStdout();

    std::vector<std::string> names;
    std::istringstream lines(help);
    for (std::string l; std::getline(lines, l);) {
        // "  --NAME=ARG   ... (default VALUE)" or "(default VALUE: why)"
        size_t at = l.find("(default ");
        if (l.compare(0, 4, "  --") != 0 || at == std::string::npos)
            continue;
        std::string name = l.substr(4, l.find('=') - 4);
        std::string value = l.substr(at + 9);
        value.erase(std::min(value.find(')'), value.find(": ")));
        if (name == "config")
            continue;
        names.push_back(name);
        SCOPED_TRACE(l);
        Config given;
        ASSERT_EQ(load({"--config=" + path, "--" + name + "=" + value}, &given),
                  -1);
        Config fresh;
        for (const SettingChange &c : config_changes(fresh, given))
            ADD_FAILURE() << c.name << " " << c.before << " -> " << c.after;
    }
    for (const char *name :
         {"listen", "broker-port", "socket-mode", "max-payload",
          "store-max-bytes", "store-qos0", "store-full", "log-level"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
            << name << " shows no default in:\n"
            << help;
}

// Every way a reread key file can be unusable, a bad value of each kind
// among them, is told in *why, naming the key or setting and the file,
// and nothing is written to standard error.
TEST_F(SettingsReload, AFaultOfAnyKindIsReturnedNamingTheKeyNotPrinted)
{
    write("[vantord]\n");
    start({});
    running.config_file = path;
    std::string pw = dir_ + "/password";
    std::ofstream(pw) << "s3cret\n";
    chmod(pw.c_str(), 0644);

    struct Case {
        std::string line;   // in [vantord]
        std::string named;  // before ": " in why
        const char *reason; // after it
    };
    auto in = [&](const char *k) {
        return "key " + std::string(k) + " in " + path;
    };
    const Case cases[] = {
        {"broker-port=0", in("broker-port"), "port number from 1 to 65535"},
        {"keepalive=4", in("keepalive"), "number of seconds from 5 to 65535"},
        {"mqtt-version=4", in("mqtt-version"), "must be 3.1.1 or 5"},
        {"store-full=drop", in("store-full"), "must be refuse or drop-oldest"},
        {"store-qos0=yes", in("store-qos0"), "must be true or false"},
        {"socket-mode=0800", in("socket-mode"), "octal mode"},
        {"socket-group=no-such-group-here", in("socket-group"),
         "neither a group name nor a number"},
        {"allow-uid=1;no-such-user-here",
         in("allow-uid") + " (no-such-user-here)",
         "neither a user name nor a number"},
        {"allow-gid=no-such-group-here",
         in("allow-gid") + " (no-such-group-here)",
         "neither a group name nor a number"},
        {"max-payload=1G", in("max-payload"), "at most 268369852 bytes"},
        {"store-max-bytes=0", in("store-max-bytes"), "from 1 to 1T"},
        {"max-inflight=0", in("max-inflight"), "number from 1 to 65535"},
        {"max-qos=3", in("max-qos"), "must be 0, 1 or 2"},
        {"log-level=debug", in("log-level"), "must be error, warning"},
        {"alow-uid=1", in("alow-uid"), "not a vantord setting"},
        {"allow-uid=;", "allow-uid/allow-gid", "an empty list allows nobody"},
        {"listen=tcp://127.0.0.1:1", "option --listen", "ipc://"},
        {"keyfile=/k.pem", "TLS", "needs --cafile or --capath"},
        {"cafile=/nonexistent/ca.pem", "--cafile /nonexistent/ca.pem",
         "No such file"},
        {"username=u\npassword-file=" + pw, "--password-file " + pw,
         "mode 0644"},
        {"topic-prefix=fleet/%q/", "--topic-prefix", "unknown placeholder %q"},
        {"state-topic=a/#", "--state-topic", "wildcards"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        write("[vantord]\n" + c.line + "\n");
        Config fresh;
        std::string why;
        std::vector<std::string> warnings;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(config_reload(running, &fresh, &why, &warnings));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(why.compare(0, c.named.size() + 2, c.named + ": "), 0) << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(why.find("s3cret"), std::string::npos);
    }
    std::remove(pw.c_str());
}

// The placeholders, each replaced once: the client id's first (%c stands
// for the result), the host name, and %% as a percent sign that starts no
// placeholder; the prefix goes in front of the state and stats topics.
TEST_F(SettingsReload, PlaceholdersAreReplacedAtLoad)
{
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    start({"--client-id=dev-%h", "--topic-prefix=f/%%h/%h/",
           "--state-topic=%c/state", "--stats-topic=stats"});
    std::string h = host;
    EXPECT_EQ(running.client_id, "dev-" + h);
    EXPECT_EQ(running.topic_prefix, "f/%h/" + h + "/");
    EXPECT_EQ(running.state_to, "f/%h/" + h + "/dev-" + h + "/state");
    EXPECT_EQ(running.stats_to, "f/%h/" + h + "/stats");
}

} // namespace
