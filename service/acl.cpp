// Design notes
//
// The file is read into AclRules once per load (at start, and at each
// reload, which swaps the whole set or keeps the old one when the new
// file does not parse): a list of rules in file order, each knowing the
// block (user, uid or group line) it belongs to, or none for a pattern
// line. Nothing read from the file decides anything but which rules
// apply: patterns are matched, never run or used as paths.
//
// A check must cost little on the hot path, so the work is done per user,
// not per request. The first check of a (uid, primary gid) compiles that
// peer's Peer: its name and groups from the user database (the one slow
// call, as allow-gid makes it), the blocks that match it, and the rules
// that apply to it in file order, pattern lines with %u and %U
// substituted, one after the other in one buffer. Each compiled rule
// keeps its literal prefix (the levels before the first wildcard, short
// of their last '/') and that prefix's first 8 bytes as a word: most
// rules are passed over with one masked comparison with the topic's
// first 8 bytes, the rest with one memcmp of the prefix (or, for a rule
// without wildcards, of the whole topic) before + and # are matched. A
// check walks the compiled rules and allocates nothing.
//
// The verdict, in one place (Acl::check): the first matching deny wins;
// else a matching write allows, and for a retained publication a
// write-noretain alone does not (it is refused naming the first such
// rule); else no rule matched, and it is refused.
//
// Invariants:
// - Compiled peers belong to one AclRules: use() drops them all, so a
//   reload that narrows the rules applies to the next check of a peer
//   already connected, and refreshes the names and groups looked up.
// - At most kMaxUsers peers are compiled; past that the cache starts
//   anew (many uids only come from user namespaces).
// - A substituted user name that holds '/', '+' or '#' would widen the
//   pattern: such a rule does not apply to that peer.
#include "acl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <grp.h>

#include "access.h"

namespace vantord
{

namespace
{

// A larger file is refused: it is someone's mistake.
constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxPatternBytes = 65535;

struct Word {
    const char *name;
    AclRule::Access access;
};
constexpr Word kAccessWords[] = {
    {"write", AclRule::Access::write},
    {"readwrite", AclRule::Access::write},
    {"write-noretain", AclRule::Access::write_noretain},
    {"deny", AclRule::Access::deny},
};

bool parse_id(const std::string &s, uint32_t *out)
{
    if (s.empty() || s.size() > 10 ||
        s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long v = std::stoull(s);
    if (v >= 0xffffffffull)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// What is wrong with a pattern, or null.
const char *pattern_fault(const std::string &p)
{
    if (p.size() > kMaxPatternBytes)
        return "is longer than 65535 bytes";
    size_t start = 0;
    for (;;) {
        size_t end = p.find('/', start);
        size_t stop = end == std::string::npos ? p.size() : end;
        std::string level = p.substr(start, stop - start);
        if (level.find_first_of("+#") != std::string::npos && level.size() != 1)
            return "has '+' or '#' inside a level; each stands alone "
                   "between '/'";
        if (level == "#" && end != std::string::npos)
            return "has '#' before its last level";
        if (end == std::string::npos)
            return nullptr;
        start = end + 1;
    }
}

bool unsafe_name(const std::string &name)
{
    return name.find_first_of("/+#") != std::string::npos;
}

} // namespace

bool topic_matches(const char *p, size_t plen, const char *t, size_t tlen)
{
    // A wildcard in the first level does not match a topic of '$'.
    if (tlen > 0 && t[0] == '$' && plen > 0 && (p[0] == '+' || p[0] == '#'))
        return false;
    size_t i = 0, j = 0;
    while (i < plen) {
        if (p[i] == '#')
            return true;
        if (p[i] != '+') {
            if (j < tlen && p[i] == t[j]) {
                i++;
                j++;
                continue;
            }
            // "a/#" matches "a" too.
            return j == tlen && p[i] == '/' && i + 2 == plen && p[i + 1] == '#';
        }
        // '+': one whole level of the topic.
        while (j < tlen && t[j] != '/')
            j++;
        i++;
        if (i == plen)
            return j == tlen;
        // p[i] is '/'.
        if (j == tlen)
            return i + 2 == plen && p[i + 1] == '#';
        i++;
        j++;
    }
    return j == tlen;
}

// ------------------------------------------------------------- the file

std::shared_ptr<const AclRules> AclRules::parse(const std::string &text,
                                                std::string *why)
{
    auto rules = std::make_shared<AclRules>();
    rules->source_ = text;
    std::istringstream in(text);
    std::string line;
    unsigned n = 0;
    auto fail = [&](const std::string &what) {
        *why = "line " + std::to_string(n) + ": " + what;
        return nullptr;
    };
    while (std::getline(in, line)) {
        n++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        size_t last = line.find_last_not_of(" \t");
        line = line.substr(first, last - first + 1);
        size_t sp = line.find_first_of(" \t");
        std::string key = line.substr(0, sp);
        std::string rest;
        if (sp != std::string::npos)
            rest = line.substr(line.find_first_not_of(" \t", sp));

        if (key == "user" || key == "uid" || key == "group") {
            if (rest.empty())
                return fail("'" + key + "' needs a " +
                            (key == "uid" ? "number" : "name"));
            if (rest.find_first_of(" \t") != std::string::npos)
                return fail("'" + key + "' takes one " +
                            (key == "uid" ? "number" : "name") + ", not '" +
                            rest + "'");
            AclBlock b;
            b.line = n;
            if (key == "user") {
                b.kind = AclBlock::Kind::user;
                b.name = rest;
            } else if (key == "uid") {
                b.kind = AclBlock::Kind::uid;
                if (!parse_id(rest, &b.id))
                    return fail("uid '" + rest + "' is not a number");
            } else {
                b.kind = AclBlock::Kind::group;
                b.name = rest;
                if (!parse_id(rest, &b.id)) {
                    const struct group *gr = getgrnam(rest.c_str());
                    if (gr == nullptr)
                        return fail("group '" + rest +
                                    "' is neither a group name nor a "
                                    "number");
                    b.id = gr->gr_gid;
                }
            }
            rules->blocks_.push_back(std::move(b));
            continue;
        }
        if (key != "topic" && key != "pattern")
            return fail("'" + key +
                        "' is not a rule; lines are user, uid, group, topic "
                        "or pattern");
        AclRule r;
        r.line = n;
        r.per_peer = key == "pattern";
        std::string words = key;
        size_t sp2 = rest.find_first_of(" \t");
        std::string access = rest.substr(0, sp2);
        const Word *word = nullptr;
        for (const Word &w : kAccessWords) {
            if (access == w.name)
                word = &w;
        }
        if (access == "read")
            return fail("'read' grants nothing here: vantord only "
                        "publishes; use write, write-noretain or deny");
        if (word != nullptr) {
            r.access = word->access;
            words += " " + access;
            rest = sp2 == std::string::npos
                       ? std::string()
                       : rest.substr(rest.find_first_not_of(" \t", sp2));
        }
        if (rest.empty())
            return fail("'" + words + "' needs a topic pattern");
        if (const char *bad = pattern_fault(rest))
            return fail("pattern '" + rest + "' " + bad);
        if (!r.per_peer) {
            if (rules->blocks_.empty())
                return fail("'topic' before any user, uid or group line; "
                            "use 'pattern' for a rule of every peer");
            r.block = static_cast<int>(rules->blocks_.size() - 1);
        }
        r.pattern = rest;
        r.text = words + " " + rest;
        rules->rules_.push_back(std::move(r));
    }
    return rules;
}

std::shared_ptr<const AclRules> AclRules::load(const std::string &path,
                                               std::string *why)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *why = std::string("cannot be read: ") + std::strerror(errno);
        return nullptr;
    }
    std::string text;
    char buf[8192];
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        text.append(buf, static_cast<size_t>(f.gcount()));
        if (text.size() > kMaxFileBytes) {
            *why = "is larger than 1 MiB";
            return nullptr;
        }
    }
    if (f.bad()) {
        *why = std::string("cannot be read: ") + std::strerror(errno);
        return nullptr;
    }
    if (text.find('\0') != std::string::npos) {
        *why = "holds a NUL byte: not a text file";
        return nullptr;
    }
    return parse(text, why);
}

// ------------------------------------------------------------ the checks

namespace
{

// Up to the first 8 bytes of text, for comparing them at once.
uint64_t head_of(const char *text, size_t len)
{
    uint64_t h = 0;
    std::memcpy(&h, text, std::min<size_t>(len, 8));
    return h;
}

} // namespace

struct Acl::Peer {
    struct Rule {
        const AclRule *rule;
        // The first bytes of its literal prefix, and which of a topic's
        // first 8 bytes they are compared with: most rules are passed over
        // on that alone.
        uint64_t head;
        uint64_t mask;
        uint32_t at; // the substituted pattern, in patterns
        uint32_t len;
        uint32_t prefix; // bytes before the first wildcard level
        bool wild;
        AclRule::Access access;
    };
    uid_t uid;
    gid_t gid;
    bool named = false;
    std::string name;
    std::vector<Rule> rules;
    std::string patterns; // every rule's, one after the other
};

Acl::Acl() = default;
Acl::~Acl() = default;

void Acl::use(std::shared_ptr<const AclRules> rules)
{
    rules_ = std::move(rules);
    peers_.clear();
    last_ = nullptr;
}

Acl::Peer &Acl::peer(uid_t uid, gid_t gid)
{
    if (last_ != nullptr && last_->uid == uid && last_->gid == gid)
        return *last_;
    for (const std::unique_ptr<Peer> &p : peers_) {
        if (p->uid == uid && p->gid == gid)
            return *(last_ = p.get());
    }
    if (peers_.size() >= kMaxUsers)
        peers_.clear();

    auto p = std::make_unique<Peer>();
    p->uid = uid;
    p->gid = gid;
    UserEntry user = look_up_user(uid);
    p->named = user.found;
    p->name = user.name;
    std::vector<bool> applies;
    for (const AclBlock &b : rules_->blocks()) {
        bool yes = false;
        switch (b.kind) {
        case AclBlock::Kind::user:
            yes = user.found && b.name == user.name;
            break;
        case AclBlock::Kind::uid:
            yes = b.id == uid;
            break;
        case AclBlock::Kind::group:
            yes = b.id == gid ||
                  std::find(user.groups.begin(), user.groups.end(), b.id) !=
                      user.groups.end();
            break;
        }
        applies.push_back(yes);
    }
    std::string uid_text = std::to_string(uid);
    for (const AclRule &r : rules_->rules()) {
        if (!r.per_peer && !applies[static_cast<size_t>(r.block)])
            continue;
        std::string pattern = r.pattern;
        if (r.per_peer) {
            bool skip = false;
            for (size_t at = 0;
                 (at = pattern.find('%', at)) != std::string::npos;) {
                char c = at + 1 < pattern.size() ? pattern[at + 1] : '\0';
                if (c == 'u') {
                    skip = skip || !user.found || unsafe_name(user.name);
                    pattern.replace(at, 2, user.name);
                    at += user.name.size();
                } else if (c == 'U') {
                    pattern.replace(at, 2, uid_text);
                    at += uid_text.size();
                } else {
                    at++;
                }
            }
            if (skip)
                continue;
        }
        Peer::Rule c{};
        c.rule = &r;
        c.access = r.access;
        c.at = static_cast<uint32_t>(p->patterns.size());
        c.len = static_cast<uint32_t>(pattern.size());
        c.prefix = c.len;
        size_t wild = pattern.find_first_of("+#");
        if (wild != std::string::npos) {
            // Short of the '/' before the wildcard's level: "a/#" matches
            // "a" too.
            c.wild = true;
            c.prefix = static_cast<uint32_t>(wild > 0 ? wild - 1 : 0);
        }
        size_t head = std::min<size_t>(c.prefix, 8);
        c.head = head_of(pattern.data(), head);
        c.mask = head == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * head)) - 1;
        p->patterns += pattern;
        p->rules.push_back(c);
    }
    peers_.push_back(std::move(p));
    return *(last_ = peers_.back().get());
}

AclVerdict Acl::check(uid_t uid, gid_t gid, const char *topic, size_t topic_len,
                      bool retain)
{
    AclVerdict v;
    if (rules_ == nullptr) {
        v.allowed = true;
        return v;
    }
    const AclRule *write = nullptr;
    const AclRule *noretain = nullptr;
    const Peer &p = peer(uid, gid);
    const char *patterns = p.patterns.data();
    uint64_t head = head_of(topic, topic_len);
    for (const Peer::Rule &r : p.rules) {
        if ((head & r.mask) != r.head)
            continue;
        const char *pattern = patterns + r.at;
        if (r.wild) {
            if (topic_len < r.prefix ||
                std::memcmp(topic, pattern, r.prefix) != 0 ||
                !topic_matches(pattern + r.prefix, r.len - r.prefix,
                               topic + r.prefix, topic_len - r.prefix))
                continue;
        } else if (topic_len != r.len ||
                   std::memcmp(topic, pattern, topic_len) != 0) {
            continue;
        }
        switch (r.access) {
        case AclRule::Access::deny:
            v.rule = r.rule;
            return v;
        case AclRule::Access::write:
            write = write != nullptr ? write : r.rule;
            break;
        case AclRule::Access::write_noretain:
            noretain = noretain != nullptr ? noretain : r.rule;
            break;
        }
    }
    if (write != nullptr) {
        v.allowed = true;
        v.rule = write;
    } else if (noretain != nullptr) {
        v.allowed = !retain;
        v.retain_refused = retain;
        v.rule = noretain;
    }
    return v;
}

void Acl::explain(uid_t uid, gid_t gid, const char *topic, size_t topic_len,
                  const AclVerdict &verdict, char *buf, size_t size)
{
    const Peer *p = rules_ != nullptr ? &peer(uid, gid) : nullptr;
    char who[160];
    if (p != nullptr && p->named)
        std::snprintf(who, sizeof who, "uid %u (%.100s)",
                      static_cast<unsigned>(uid), p->name.c_str());
    else
        std::snprintf(who, sizeof who, "uid %u", static_cast<unsigned>(uid));
    // A long topic is cut at a character, its end marked.
    size_t shown = std::min<size_t>(topic_len, 200);
    while (shown < topic_len && shown > 0 &&
           (static_cast<unsigned char>(topic[shown]) & 0xc0) == 0x80)
        shown--;
    const char *more = shown < topic_len ? "..." : "";
    if (verdict.rule == nullptr)
        std::snprintf(buf, size,
                      "not allowed: %s may not publish to '%.*s%s' "
                      "(acl-file: no rule matched)",
                      who, static_cast<int>(shown), topic, more);
    else
        std::snprintf(buf, size,
                      "not allowed: %s may not publish %sto '%.*s%s' "
                      "(acl-file line %u: %.200s)",
                      who, verdict.retain_refused ? "retained messages " : "",
                      static_cast<int>(shown), topic, more, verdict.rule->line,
                      verdict.rule->text.c_str());
}

} // namespace vantord
