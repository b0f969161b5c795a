// Which local user may publish to which topics: the rules of acl-file,
// read once per load, and each peer's share of them compiled once per
// user, so that a check costs a walk over a few precompiled patterns.
#ifndef VANTORD_ACL_H
#define VANTORD_ACL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vantord
{

// One rule of the file, as it was written.
struct AclRule {
    enum class Access : uint8_t { write, write_noretain, deny };
    unsigned line = 0;
    Access access = Access::write;
    // A pattern line applies to every peer, with %u and %U substituted; a
    // topic line to the peers of its block.
    bool per_peer = false;
    int block = -1; // index into AclRules::blocks(); -1 for a pattern line
    std::string pattern;
    std::string text; // the line's words, for the refusal: "topic deny a/#"
};

// A user, uid or group line and the topic lines that follow it.
struct AclBlock {
    enum class Kind : uint8_t { user, uid, group };
    Kind kind = Kind::user;
    unsigned line = 0;
    std::string name; // user: the user's name
    uint32_t id = 0;  // uid: the uid; group: the gid
};

// A file's rules, never changed once parsed; shared by the settings and
// the checks that use them.
class AclRules
{
  public:
    // Parses text (the file's contents); null with "line N: why" in *why.
    static std::shared_ptr<const AclRules> parse(const std::string &text,
                                                 std::string *why);
    // Reads and parses path; null with why, which names the line.
    static std::shared_ptr<const AclRules> load(const std::string &path,
                                                std::string *why);

    const std::vector<AclRule> &rules() const
    {
        return rules_;
    }
    const std::vector<AclBlock> &blocks() const
    {
        return blocks_;
    }
    // The file's contents, to tell that a reload changed them.
    const std::string &source() const
    {
        return source_;
    }

  private:
    std::vector<AclRule> rules_;
    std::vector<AclBlock> blocks_;
    std::string source_;
};

// Whether a publication may go, and which rule said so: the first
// matching deny, else the first matching write, else none.
struct AclVerdict {
    bool allowed = false;
    bool retain_refused = false;   // only write-noretain matched a retained one
    const AclRule *rule = nullptr; // null: no rule matched
};

// Whether topic (topic_len bytes) matches an MQTT filter (pattern, with +
// and #): as a broker matches a subscription.
bool topic_matches(const char *pattern, size_t pattern_len, const char *topic,
                   size_t topic_len);

// The checks of one set of rules, with each user's rules compiled on its
// first request and kept until the rules are replaced: the user database
// is asked once per user, never on every request.
class Acl
{
  public:
    Acl();
    ~Acl();
    Acl(const Acl &) = delete;
    Acl &operator=(const Acl &) = delete;

    // From the next check on; null lets everybody publish anything. The
    // users' compiled rules (their names and groups too) are made anew,
    // even for the same rules: a reload refreshes what was looked up.
    void use(std::shared_ptr<const AclRules> rules);
    const AclRules *rules() const
    {
        return rules_.get();
    }

    // Whether uid (whose primary group is gid) may publish to topic.
    // Allocates nothing but on a user's first check.
    AclVerdict check(uid_t uid, gid_t gid, const char *topic, size_t topic_len,
                     bool retain);

    // The refusal's text, into buf (NUL-terminated, cut to size):
    // "not allowed: uid 1001 (alice) may not publish to 'a/b' (acl-file
    // line 3: topic deny a/#)".
    void explain(uid_t uid, gid_t gid, const char *topic, size_t topic_len,
                 const AclVerdict &verdict, char *buf, size_t size);

    // Users compiled at most; past it the cache starts anew.
    static constexpr size_t kMaxUsers = 256;

    struct Peer;

  private:
    Peer &peer(uid_t uid, gid_t gid);

    std::shared_ptr<const AclRules> rules_;
    std::vector<std::unique_ptr<Peer>> peers_;
    Peer *last_ = nullptr;
};

} // namespace vantord

#endif
