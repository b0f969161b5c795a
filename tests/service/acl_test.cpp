// acl-file's rules: the file's syntax (every fault names its line), MQTT
// matching of + and #, which rule decides, and the refusal's words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "acl.h"

using namespace vantord;

namespace
{

std::shared_ptr<const AclRules> parse_ok(const std::string &text)
{
    std::string why;
    auto rules = AclRules::parse(text, &why);
    EXPECT_NE(rules, nullptr) << why;
    return rules;
}

AclVerdict check(Acl &acl, uid_t uid, gid_t gid, const std::string &topic,
                 bool retain = false)
{
    return acl.check(uid, gid, topic.data(), topic.size(), retain);
}

} // namespace

TEST(AclMatch, PlusAndHashMatchAsABrokerMatchesASubscription)
{
    const struct {
        const char *pattern;
        const char *topic;
        bool match;
    } cases[] = {
        {"a/b", "a/b", true},     {"a/b", "a/bc", false},
        {"a/b", "a", false},      {"a/+", "a/b", true},
        {"a/+", "a/", true},      {"a/+", "a/b/c", false},
        {"a/+/c", "a/b/c", true}, {"a/+/c", "a/b/d", false},
        {"+/+", "a/b", true},     {"+", "a/b", false},
        {"a/#", "a", true},       {"a/#", "a/b/c", true},
        {"a/#", "ab", false},     {"#", "a/b", true},
        {"+/#", "a", true},       {"#", "$SYS/x", false},
        {"+/x", "$SYS/x", false}, {"$SYS/#", "$SYS/x", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.topic);
        EXPECT_EQ(c.match, topic_matches(c.pattern, std::strlen(c.pattern),
                                         c.topic, std::strlen(c.topic)));
        // The same through a compiled rule, whose literal prefix is
        // compared on its own.
        Acl acl;
        acl.use(parse_ok(std::string("pattern ") + c.pattern));
        EXPECT_EQ(c.match, check(acl, 7, 7, c.topic).allowed);
    }
}

TEST(AclFile, EveryFaultNamesItsLine)
{
    const struct {
        const char *text;
        const char *why;
    } cases[] = {
        {"topic a/b", "line 1: 'topic' before any user, uid or group line; "
                      "use 'pattern' for a rule of every peer"},
        {"# rules\n\nuser root\ntopics a", "line 4: 'topics' is not a rule; "
                                           "lines are user, uid, group, "
                                           "topic or pattern"},
        {"uid x1", "line 1: uid 'x1' is not a number"},
        {"uid 4294967295", "line 1: uid '4294967295' is not a number"},
        {"user", "line 1: 'user' needs a name"},
        {"user a b", "line 1: 'user' takes one name, not 'a b'"},
        {"group no-such-group-here", "line 1: group 'no-such-group-here' is "
                                     "neither a group name nor a number"},
        {"uid 1\n  topic deny", "line 2: 'topic deny' needs a topic pattern"},
        {"uid 1\ntopic read a", "line 2: 'read' grants nothing here: vantord "
                                "only publishes; use write, write-noretain "
                                "or deny"},
        {"pattern a/#/b", "line 1: pattern 'a/#/b' has '#' before its last "
                          "level"},
        {"pattern a/b#", "line 1: pattern 'a/b#' has '+' or '#' inside a "
                         "level; each stands alone between '/'"},
        {"pattern write x+/y", "line 1: pattern 'x+/y' has '+' or '#' inside "
                               "a level; each stands alone between '/'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        EXPECT_EQ(nullptr, AclRules::parse(c.text, &why));
        EXPECT_EQ(c.why, why);
    }
}

TEST(AclFile, CommentsBlanksAndSpacesAreNotRules)
{
    auto rules = parse_ok("# a comment\n\n   \nuid 5\r\n"
                          "  topic   write   a b/#  \n"
                          "\t# indented comment\n"
                          "topic c\n");
    ASSERT_EQ(2u, rules->rules().size());
    EXPECT_EQ("a b/#", rules->rules()[0].pattern) << "spaces inside a topic";
    EXPECT_EQ(5u, rules->rules()[0].line);
    EXPECT_EQ("topic write a b/#", rules->rules()[0].text);
    EXPECT_EQ("topic c", rules->rules()[1].text) << "no word: write";
    EXPECT_EQ(AclRule::Access::write, rules->rules()[1].access);
    std::string why;
    EXPECT_EQ(nullptr, AclRules::load("/nonexistent/acl", &why));
    EXPECT_EQ("cannot be read: No such file or directory", why);
}

// uid 0 is root wherever the tests run; 4242 is a gid nobody has a name
// for, given as the peer's primary group.
TEST(AclCheck, TheFirstDenyWinsElseAWriteElseNothingMatched)
{
    Acl acl;
    acl.use(parse_ok("user root\n"                           // 1
                     "topic fleet/#\n"                       // 2
                     "topic deny fleet/cmd/#\n"              // 3
                     "topic write-noretain status/#\n"       // 4
                     "uid 77\n"                              // 5
                     "topic write own/77\n"                  // 6
                     "group 4242\n"                          // 7
                     "topic write team/+\n"                  // 8
                     "pattern write users/%u\n"              // 9
                     "pattern write ids/%U/#\n"              // 10
                     "pattern deny ids/%U/secret\n"          // 11
                     "pattern write-noretain status/+/up\n"  // 12
                     "pattern write status/retained/up\n")); // 13
    const struct {
        uid_t uid;
        gid_t gid;
        const char *topic;
        bool retain;
        bool allowed;
        unsigned line; // 0: no rule matched
    } cases[] = {
        {0, 0, "fleet/telemetry", false, true, 2},
        {0, 0, "fleet/cmd/x", false, false, 3},
        {0, 0, "status/x", false, true, 4},
        {0, 0, "status/x", true, false, 4},
        {0, 0, "status/retained/up", true, true, 13},
        {0, 0, "status/other/up", true, false, 4},
        {0, 0, "users/root", false, true, 9},
        {0, 0, "own/77", false, false, 0},
        {77, 77, "own/77", false, true, 6},
        {77, 77, "fleet/telemetry", false, false, 0},
        {77, 77, "ids/77/x", false, true, 10},
        {77, 77, "ids/78/x", false, false, 0},
        {77, 77, "ids/77/secret", false, false, 11},
        {77, 4242, "team/a", false, true, 8},
        {77, 77, "team/a", false, false, 0},
        {0, 0, "users/%u", false, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid) + " " +
                     c.topic + (c.retain ? " retained" : ""));
        AclVerdict v = check(acl, c.uid, c.gid, c.topic, c.retain);
        EXPECT_EQ(c.allowed, v.allowed);
        EXPECT_EQ(c.line, v.rule != nullptr ? v.rule->line : 0u);
    }
}

TEST(AclCheck, TheRefusalNamesTheUserTheTopicAndTheRule)
{
    Acl acl;
    acl.use(parse_ok("user root\ntopic deny fleet/cmd/#\n"
                     "topic write-noretain status/#\n"));
    const struct {
        uid_t uid;
        const char *topic;
        bool retain;
        const char *text;
    } cases[] = {
        {0, "fleet/cmd/x", false,
         "not allowed: uid 0 (root) may not publish to 'fleet/cmd/x' "
         "(acl-file line 2: topic deny fleet/cmd/#)"},
        {0, "status/a", true,
         "not allowed: uid 0 (root) may not publish retained messages to "
         "'status/a' (acl-file line 3: topic write-noretain status/#)"},
        {0, "other", false,
         "not allowed: uid 0 (root) may not publish to 'other' (acl-file: "
         "no rule matched)"},
        // A uid without a name in the user database.
        {4242424, "x", false,
         "not allowed: uid 4242424 may not publish to 'x' (acl-file: no "
         "rule matched)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.topic);
        AclVerdict v = check(acl, c.uid, c.uid, c.topic, c.retain);
        ASSERT_FALSE(v.allowed);
        char text[640];
        acl.explain(c.uid, c.uid, c.topic, std::strlen(c.topic), v, text,
                    sizeof text);
        EXPECT_STREQ(c.text, text);
    }
    // A long topic is cut, and the text still ends with the rule.
    std::string topic = "fleet/cmd/" + std::string(3000, 'x');
    AclVerdict v = check(acl, 0, 0, topic);
    char text[640];
    acl.explain(0, 0, topic.data(), topic.size(), v, text, sizeof text);
    EXPECT_NE(nullptr, std::strstr(text, "x...' (acl-file line 2: topic deny "
                                         "fleet/cmd/#)"))
        << text;
}

TEST(AclCheck, NewRulesApplyToTheNextCheckOfAUserAlreadySeen)
{
    Acl acl;
    acl.use(parse_ok("uid 9\ntopic a/#\n"));
    EXPECT_TRUE(check(acl, 9, 9, "a/b").allowed);
    acl.use(parse_ok("uid 9\ntopic a/c\n"));
    EXPECT_FALSE(check(acl, 9, 9, "a/b").allowed);
    acl.use(nullptr);
    EXPECT_TRUE(check(acl, 9, 9, "anything").allowed);
}

TEST(AclFile, TheInstalledExampleParses)
{
    std::string why;
    auto rules = AclRules::load(VANTORD_ACL_EXAMPLE, &why);
    ASSERT_NE(nullptr, rules) << why;
    EXPECT_GE(rules->rules().size(), 5u);
}
