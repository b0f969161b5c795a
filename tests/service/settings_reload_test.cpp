// Reading the settings again, in this process: which file a reload reads,
// what the command line still decides, and how changes are told.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "config.h"

using namespace vantord;

namespace
{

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
        std::vector<char *> argv = {const_cast<char *>("vantord")};
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ASSERT_EQ(config_load(static_cast<int>(argv.size() - 1), argv.data(),
                              &running),
                  -1);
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

} // namespace
