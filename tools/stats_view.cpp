#include "stats_view.h"

#include <cstdint>
#include <cstdio>

namespace
{

// A line of the view: its label at an indent, and what it shows: a
// member, the sum of the rows indented under it, or the publications not
// answered yet (received, less confirmed, refused and stored). An optional
// row is a counter of the durable store, which a vantord without one does
// not send: left out when missing, and 0 in the sums.
enum class Show { member, sum, unanswered };
struct Row {
    int indent;
    const char *label;
    const char *path;
    Show show = Show::member;
    bool optional = false;
};

const Row kPublications[] = {
    {1, "received", "publications.received"},
    {1, "confirmed", "publications.confirmed"},
    {1, "refused", nullptr, Show::sum},
    {2, "not connected", "publications.refused.not_connected"},
    {2, "invalid", "publications.refused.invalid"},
    {2, "overloaded", "publications.refused.overloaded"},
    {2, "withdrawn", "publications.refused.withdrawn"},
    {2, "unconfirmed", "publications.refused.unconfirmed"},
    {2, "lost", "publications.refused.lost"},
    {2, "by the broker", "publications.refused.by_broker"},
    {2, "not allowed", "publications.refused.not_allowed"},
    {2, "store full", "publications.refused.store_full", Show::member, true},
    {2, "not stored", "publications.refused.not_stored", Show::member, true},
    {1, "unanswered", nullptr, Show::unanswered},
    {1, "stored", "publications.stored"},
    {1, "expired", "publications.expired"},
    {1, "dropped", "publications.dropped", Show::member, true},
};

const Row kOutbox[] = {
    {1, "messages", "outbox.messages"},
    {1, "bytes", "outbox.bytes"},
    {1, "in the window", "outbox.in_window"},
};

const Row kClients[] = {
    {1, "connected", "clients.connected"},
    {1, "accepted", "clients.accepted"},
    {1, "refused", nullptr, Show::sum},
    {2, "limits", "clients.refused.limits"},
    {2, "protocol", "clients.refused.protocol"},
    {2, "timeouts", "clients.refused.timeouts"},
};

constexpr int kLabelWidth = 20;

void line(std::string &out, int indent, const char *label,
          const std::string &value)
{
    std::string head(static_cast<size_t>(2 * indent), ' ');
    head += label;
    out += head;
    out.append(
        head.size() < kLabelWidth + 2 ? kLabelWidth + 2 - head.size() : 1, ' ');
    out += value;
    out += '\n';
}

// A member's value as text: a string as it is, a number as vantord wrote
// it, "-" for one that is missing or of another kind.
std::string shown(const JsonValue &stats, const char *path)
{
    const JsonValue *v = stats.find(path);
    if (v == nullptr)
        return "-";
    switch (v->kind) {
    case JsonValue::Kind::number:
    case JsonValue::Kind::string:
        return v->text;
    case JsonValue::Kind::boolean:
        return v->boolean ? "yes" : "no";
    default:
        return "-";
    }
}

bool number(const JsonValue &stats, const char *path, uint64_t *out)
{
    const JsonValue *v = stats.find(path);
    return v != nullptr && v->as_u64(out);
}

// A counter as vantord wrote it, "-" for one that is missing or no count.
std::string count(const JsonValue &stats, const char *path)
{
    uint64_t n = 0;
    return number(stats, path, &n) ? stats.find(path)->text : "-";
}

// The sum of the rows after rows[i] that are indented further; false when
// one of them is missing.
bool sum_below(const JsonValue &stats, const Row *rows, size_t n, size_t i,
               uint64_t *total)
{
    uint64_t sum = 0;
    bool all = true;
    for (size_t j = i + 1; j < n && rows[j].indent > rows[i].indent; j++) {
        uint64_t v = 0;
        if (rows[j].path != nullptr && number(stats, rows[j].path, &v))
            sum += v;
        else if (!rows[j].optional || stats.find(rows[j].path) != nullptr)
            all = false;
    }
    *total = sum;
    return all;
}

template <size_t N>
void group(std::string &out, const JsonValue &stats, const char *title,
           const Row (&rows)[N])
{
    out += title;
    out += '\n';
    // The group's last sum, which the unanswered publications need.
    uint64_t refused = 0;
    bool refused_known = false;
    for (size_t i = 0; i < N; i++) {
        const Row &r = rows[i];
        if (r.optional && stats.find(r.path) == nullptr)
            continue;
        std::string value = "-";
        switch (r.show) {
        case Show::member:
            value = count(stats, r.path);
            break;
        case Show::sum:
            refused_known = sum_below(stats, rows, N, i, &refused);
            if (refused_known)
                value = std::to_string(refused);
            break;
        case Show::unanswered: {
            // A stored publication has its answer; a vantord without a
            // store stores none.
            uint64_t received = 0, confirmed = 0, stored = 0;
            if (stats.find("publications.stored") != nullptr &&
                !number(stats, "publications.stored", &stored))
                break;
            uint64_t answered = refused + stored; // checked for overflow
            if (refused_known && answered >= refused &&
                number(stats, "publications.received", &received) &&
                number(stats, "publications.confirmed", &confirmed) &&
                received >= confirmed && received - confirmed >= answered)
                value = std::to_string(received - confirmed - answered);
            break;
        }
        }
        line(out, r.indent, r.label, value);
    }
}

std::string duration(uint64_t s)
{
    char text[64];
    if (s >= 86400)
        std::snprintf(text, sizeof text, "%llu d %llu h %llu min",
                      static_cast<unsigned long long>(s / 86400),
                      static_cast<unsigned long long>(s / 3600 % 24),
                      static_cast<unsigned long long>(s / 60 % 60));
    else if (s >= 3600)
        std::snprintf(text, sizeof text, "%llu h %llu min %llu s",
                      static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60),
                      static_cast<unsigned long long>(s % 60));
    else if (s >= 60)
        std::snprintf(text, sizeof text, "%llu min %llu s",
                      static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    else
        std::snprintf(text, sizeof text, "%llu s",
                      static_cast<unsigned long long>(s));
    return text;
}

bool has_failure(const JsonValue &stats)
{
    const JsonValue *f = stats.find("broker.last_failure");
    return f != nullptr && f->kind == JsonValue::Kind::string;
}

// What the durable store says of itself: absent (a vantord without one, or
// an older one), off, or on (also when "enabled" is not a flag: then its
// other members show what they can).
enum class Store { absent, off, on };

Store store_state(const JsonValue &stats)
{
    const JsonValue *store = stats.find("store");
    if (store == nullptr || store->kind != JsonValue::Kind::object)
        return Store::absent;
    const JsonValue *enabled = stats.find("store.enabled");
    if (enabled != nullptr && enabled->kind == JsonValue::Kind::boolean &&
        !enabled->boolean)
        return Store::off;
    return Store::on;
}

// A number of seconds as a duration, "none" for null (an empty store has
// no oldest message), "-" for anything else.
std::string age(const JsonValue &stats, const char *path)
{
    const JsonValue *v = stats.find(path);
    if (v != nullptr && v->kind == JsonValue::Kind::null)
        return "none";
    uint64_t s = 0;
    return number(stats, path, &s) ? duration(s) : "-";
}

void store_group(std::string &out, const JsonValue &stats)
{
    switch (store_state(stats)) {
    case Store::absent:
        return;
    case Store::off:
        out += '\n';
        line(out, 0, "store", "off");
        return;
    case Store::on:
        break;
    }
    out += "\nstore\n";
    line(out, 1, "messages", count(stats, "store.messages"));
    line(out, 1, "bytes", count(stats, "store.bytes"));
    line(out, 1, "oldest", age(stats, "store.oldest_age_s"));
    line(out, 1, "full", shown(stats, "store.full"));
    line(out, 1, "max bytes", count(stats, "store.max_bytes"));
    line(out, 1, "max age", age(stats, "store.max_age_s"));
    // An older vantord has no dead letters.
    if (stats.find("store.dead_letters") != nullptr)
        line(out, 1, "dead letters", count(stats, "store.dead_letters"));
}

// A member of one of the users' objects, "-" when it is missing.
std::string user_count(const JsonValue &user, const char *path)
{
    const JsonValue *v = user.find(path);
    uint64_t n = 0;
    return v != nullptr && v->as_u64(&n) ? v->text : "-";
}

// Each user vantord lists: what it holds, what was refused to it; nothing
// when none is listed (or the vantord is one that lists none).
void users_group(std::string &out, const JsonValue &stats)
{
    const JsonValue *uids = stats.find("uids");
    if (uids == nullptr || uids->kind != JsonValue::Kind::array ||
        uids->items.empty())
        return;
    out += "\nusers\n";
    for (const JsonValue &u : uids->items) {
        std::string head = "uid " + user_count(u, "uid");
        const JsonValue *name = u.find("name");
        if (name != nullptr && name->kind == JsonValue::Kind::string)
            head += " (" + name->text + ")";
        out += "  " + head + "\n";
        line(out, 2, "outbox",
             user_count(u, "outbox_messages") + " messages, " +
                 user_count(u, "outbox_bytes") + " bytes");
        line(out, 2, "store",
             user_count(u, "store_messages") + " messages, " +
                 user_count(u, "store_bytes") + " bytes");
        line(out, 2, "refused",
             "acl " + user_count(u, "refused.acl") + ", outbox share " +
                 user_count(u, "refused.outbox_share") + ", store share " +
                 user_count(u, "refused.store_share"));
    }
    uint64_t more = 0;
    if (number(stats, "uids_unlisted", &more) && more > 0)
        line(out, 1, "not listed", std::to_string(more) + " more users");
}

} // namespace

std::string stats_readable(const JsonValue &stats)
{
    std::string out = "vantord " + shown(stats, "version");
    uint64_t up = 0;
    if (number(stats, "uptime_s", &up))
        out += ", up " + duration(up);
    out += "\n\n";

    out += "broker\n";
    const JsonValue *connected = stats.find("broker.connected");
    std::string state = "-";
    if (connected != nullptr && connected->kind == JsonValue::Kind::boolean)
        state = connected->boolean ? "yes" : "no";
    line(out, 1, "connected",
         state + ", since " + shown(stats, "broker.since"));
    // Which broker of the list, while connected (older vantords do not
    // say).
    const JsonValue *address = stats.find("broker.address");
    if (address != nullptr && address->kind == JsonValue::Kind::string)
        line(out, 1, "to", address->text);
    line(out, 1, "connects", count(stats, "broker.connects"));
    line(out, 1, "losses", count(stats, "broker.losses"));
    line(out, 1, "last failure",
         has_failure(stats) ? shown(stats, "broker.last_failure_at") + ": " +
                                  shown(stats, "broker.last_failure")
                            : "none");
    out += '\n';

    group(out, stats, "publications", kPublications);
    out += '\n';
    group(out, stats, "outbox", kOutbox);
    store_group(out, stats);
    out += '\n';
    group(out, stats, "clients", kClients);
    out += '\n';
    line(out, 0, "replies sent", count(stats, "replies_sent"));
    users_group(out, stats);
    return out;
}

std::string not_connected_lines(const JsonValue &stats)
{
    const JsonValue *connected = stats.find("broker.connected");
    if (connected == nullptr || connected->kind != JsonValue::Kind::boolean ||
        connected->boolean)
        return "";
    std::string out =
        "  not connected since " + shown(stats, "broker.since") + "\n";
    if (has_failure(stats))
        out += "  last failure at " + shown(stats, "broker.last_failure_at") +
               ": " + shown(stats, "broker.last_failure") + "\n";
    // Whether what is published meanwhile is kept for the broker.
    switch (store_state(stats)) {
    case Store::absent:
        break;
    case Store::off:
        out += "  store: off\n";
        break;
    case Store::on: {
        out += "  store: " + count(stats, "store.messages") + " messages, " +
               count(stats, "store.bytes") + " bytes";
        const JsonValue *oldest = stats.find("store.oldest_age_s");
        if (oldest != nullptr && oldest->kind == JsonValue::Kind::number)
            out += ", the oldest " + age(stats, "store.oldest_age_s") + " old";
        const JsonValue *full = stats.find("store.full");
        if (full != nullptr && full->kind == JsonValue::Kind::boolean &&
            full->boolean)
            out += ", full";
        out += '\n';
        break;
    }
    }
    return out;
}

std::string refused_login(const JsonValue &stats)
{
    const JsonValue *why = stats.find("broker.refused_login");
    if (why == nullptr || why->kind != JsonValue::Kind::string)
        return "";
    return why->text;
}
