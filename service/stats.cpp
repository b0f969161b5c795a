#include "stats.h"

#include <cstdio>
#include <ctime>

#include <glib.h>

#include "vantord_version.h"

namespace vantord
{

namespace
{

// The longest prefix of text of at most max bytes that does not end
// inside a UTF-8 sequence (text itself may be anything).
std::string cut(const std::string &text, size_t max)
{
    if (text.size() <= max)
        return text;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n--;
    return text.substr(0, n);
}

// A JSON string: anything that is not UTF-8 becomes U+FFFD, and what JSON
// does not take as it is gets escaped.
void put_string(std::string &out, const std::string &text)
{
    gchar *valid =
        g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    out += '"';
    for (const char *p = valid; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    g_free(valid);
}

// Members of one object, with their commas.
class Object
{
  public:
    explicit Object(std::string &out) : out_(out)
    {
        out_ += '{';
    }
    ~Object()
    {
        out_ += '}';
    }
    void number(const char *name, uint64_t value)
    {
        key(name);
        out_ += std::to_string(value);
    }
    void boolean(const char *name, bool value)
    {
        key(name);
        out_ += value ? "true" : "false";
    }
    void string(const char *name, const std::string &value)
    {
        key(name);
        put_string(out_, value);
    }
    void null(const char *name)
    {
        key(name);
        out_ += "null";
    }
    // The caller then writes the value: an Object on the same string.
    void key(const char *name)
    {
        if (!first_)
            out_ += ',';
        first_ = false;
        put_string(out_, name);
        out_ += ':';
    }

  private:
    std::string &out_;
    bool first_ = true;
};

} // namespace

void PublicationCounts::answered(Outcome outcome)
{
    switch (outcome) {
    case Outcome::confirmed:
        confirmed++;
        break;
    case Outcome::refused_by_broker:
        refused_by_broker++;
        break;
    case Outcome::not_connected:
        not_connected++;
        break;
    case Outcome::invalid:
        invalid++;
        break;
    case Outcome::overloaded:
        overloaded++;
        break;
    case Outcome::withdrawn:
        withdrawn++;
        break;
    case Outcome::unconfirmed:
        unconfirmed++;
        break;
    case Outcome::lost:
        lost++;
        break;
    case Outcome::not_allowed:
        not_allowed++;
        break;
    case Outcome::stored:
        stored++;
        break;
    case Outcome::store_full:
        store_full++;
        break;
    case Outcome::not_stored:
        not_stored++;
        break;
    }
}

void BrokerCounts::up(WallTime now, const std::string &at)
{
    address = cut(at, kMaxFailureText);
    connected = true;
    since = now;
    connects++;
    refused_login.clear();
}

void BrokerCounts::down(WallTime now, const std::string &why)
{
    if (!connected)
        return;
    connected = false;
    address.clear();
    since = now;
    if (!why.empty()) {
        losses++;
        last_failure = cut(why, kMaxFailureText);
        last_failure_at = now;
    }
}

void BrokerCounts::failed(WallTime now, const std::string &why,
                          const std::string &login)
{
    last_failure = cut(why, kMaxFailureText);
    last_failure_at = now;
    refused_login = cut(login, kMaxFailureText);
}

Stats::Stats() : started(std::chrono::steady_clock::now())
{
    broker.since = std::chrono::system_clock::now();
}

std::string iso8601(WallTime t)
{
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm;
    gmtime_r(&s, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string Stats::json(const StatsNow &now) const
{
    auto up = std::chrono::steady_clock::now() - started;
    std::string out;
    out.reserve(1024 + broker.last_failure.size());
    {
        Object top(out);
        top.string("version", VANTORD_VERSION);
        top.number(
            "uptime_s",
            static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(up).count()));

        top.key("publications");
        {
            const PublicationCounts &p = publications;
            Object o(out);
            o.number("received", p.received);
            o.number("confirmed", p.confirmed);
            o.key("refused");
            {
                Object r(out);
                r.number("not_connected", p.not_connected);
                r.number("invalid", p.invalid);
                r.number("overloaded", p.overloaded);
                r.number("withdrawn", p.withdrawn);
                r.number("unconfirmed", p.unconfirmed);
                r.number("lost", p.lost);
                r.number("by_broker", p.refused_by_broker);
                r.number("not_allowed", p.not_allowed);
                r.number("store_full", p.store_full);
                r.number("not_stored", p.not_stored);
            }
            o.number("stored", p.stored);
            o.number("expired", now.store.expired);
            o.number("dropped", now.store.dropped);
        }
        top.number("replies_sent", replies_sent);

        top.key("clients");
        {
            Object o(out);
            o.number("connected", now.clients_connected);
            o.number("accepted", clients.accepted);
            o.key("refused");
            {
                Object r(out);
                r.number("limits", clients.refused_limits);
                r.number("protocol", clients.refused_protocol);
                r.number("timeouts", clients.refused_timeouts);
            }
        }

        top.key("broker");
        {
            Object o(out);
            o.boolean("connected", broker.connected);
            if (broker.address.empty())
                o.null("address");
            else
                o.string("address", broker.address);
            o.string("since", iso8601(broker.since));
            o.number("connects", broker.connects);
            o.number("losses", broker.losses);
            if (broker.last_failure.empty()) {
                o.null("last_failure");
                o.null("last_failure_at");
            } else {
                o.string("last_failure", broker.last_failure);
                o.string("last_failure_at", iso8601(broker.last_failure_at));
            }
            if (broker.refused_login.empty())
                o.null("refused_login");
            else
                o.string("refused_login", broker.refused_login);
        }

        top.key("outbox");
        {
            Object o(out);
            o.number("messages", now.outbox_messages);
            o.number("bytes", now.outbox_bytes);
            o.number("in_window", now.outbox_in_window);
        }

        top.key("store");
        {
            const StoreNow &s = now.store;
            Object o(out);
            o.boolean("enabled", s.enabled);
            o.number("messages", s.messages);
            o.number("bytes", s.bytes);
            o.number("file_bytes", s.file_bytes);
            if (s.oldest_age_s < 0)
                o.null("oldest_age_s");
            else
                o.number("oldest_age_s", static_cast<uint64_t>(s.oldest_age_s));
            o.number("max_bytes", s.max_bytes);
            o.number("max_age_s", s.max_age_s);
            o.boolean("full", s.full);
            o.number("delivered", s.delivered);
            o.number("redelivered", s.redelivered);
            o.number("refused_by_broker", s.refused_by_broker);
            o.number("errors", s.errors);
            o.number("dead_letters", s.dead_letters);
        }

        top.key("uids");
        out += '[';
        for (size_t i = 0; i < now.uids.size(); i++) {
            const UidNow &u = now.uids[i];
            if (i > 0)
                out += ',';
            Object o(out);
            o.number("uid", u.uid);
            if (u.name.empty())
                o.null("name");
            else
                o.string("name", u.name);
            o.number("outbox_messages", u.outbox_messages);
            o.number("outbox_bytes", u.outbox_bytes);
            o.number("store_messages", u.store_messages);
            o.number("store_bytes", u.store_bytes);
            o.key("refused");
            {
                Object r(out);
                r.number("acl", u.refused_acl);
                r.number("outbox_share", u.refused_outbox_share);
                r.number("store_share", u.refused_store_share);
            }
        }
        out += ']';
        top.number("uids_unlisted", now.uids_unlisted);
    }
    return out;
}

} // namespace vantord
