#include "reload.h"

#include <string>
#include <vector>

#include "log.h"
#include "notify.h"

namespace vantord
{

namespace
{

std::string change_text(const SettingChange &c)
{
    // The password never appears, not even its length.
    if (c.before.empty() && c.after.empty())
        return c.name + " changed";
    // The same ACL file with other rules in it.
    if (c.before == c.after)
        return c.name + " " + c.after + " changed";
    return c.name + " " + c.before + " -> " + c.after;
}

void add(std::string *list, const std::string &item)
{
    if (!list->empty())
        *list += ", ";
    *list += item;
}

} // namespace

void reload_settings(Config &running, Server &server, Notifier &notifier,
                     const std::function<void(const std::string &)> &renew)
{
    std::string source =
        !running.config_file.empty() ? running.config_file : kDefaultConfigFile;
    notifier.reloading("reloading " + source);

    Config fresh;
    std::string why;
    std::vector<std::string> warnings;
    bool ok = config_reload(running, &fresh, &why, &warnings);
    if (!fresh.config_file.empty())
        source = fresh.config_file;
    else if (ok)
        source = std::string("the settings (no ") + kDefaultConfigFile + ")";
    for (const std::string &w : warnings)
        log(Level::warning, "%s", w.c_str());
    if (!ok) {
        // "FILE: why" says FILE twice in this line.
        if (why.compare(0, source.size() + 2, source + ": ") == 0)
            why.erase(0, source.size() + 2);
        log(Level::error, "cannot reload %s: %s; keeping the settings in use",
            source.c_str(), why.c_str());
        notifier.reloaded();
        return;
    }

    std::string applied;
    std::string later;
    size_t restart_for = 0;
    bool lists = false;
    for (const SettingChange &c : config_changes(running, fresh)) {
        add(c.in_place ? &applied : &later, change_text(c));
        restart_for += c.in_place ? 0 : 1;
        lists = lists || c.name == "allow-uid" || c.name == "allow-gid";
    }
    if (lists) {
        server.set_allow_lists(fresh.allow_uids, fresh.allow_gids);
        running.allow_uids = fresh.allow_uids;
        running.allow_gids = fresh.allow_gids;
        running.has_allow_list = fresh.has_allow_list;
    }
    // The rules are taken even when the file did not change: the users'
    // names and groups are looked up again for them.
    running.acl_file = fresh.acl_file;
    running.acl = fresh.acl;
    if (running.config_file.empty())
        running.config_file = fresh.config_file;
    // The files the session loads at each connection, as they are now (a
    // renewed certificate under the same name, say): a change reconnects,
    // once what is in flight is confirmed.
    std::string digest = tls_files_digest(running);
    bool renewing = false;
    if (!digest.empty() && digest != running.tls_digest) {
        running.tls_digest = digest;
        add(&applied, "the TLS files changed: reconnecting to the broker "
                      "once nothing is in flight");
        renewing = true;
    }

    // The line about the reload is written under whichever of the two log
    // levels shows more: lowering it is still confirmed.
    Level level = fresh.log_level;
    bool louder = static_cast<int>(level) > static_cast<int>(log_level());
    if (louder)
        log_set_level(level);
    if (applied.empty())
        log(Level::notice, "reloaded %s: %s", source.c_str(),
            later.empty() ? "nothing changed" : "nothing changed in place");
    else
        log(Level::notice, "reloaded %s: %s", source.c_str(), applied.c_str());
    if (restart_for > 0)
        log(Level::warning, "%s: %s: vantord must be restarted for %s",
            source.c_str(), later.c_str(),
            restart_for == 1 ? "this to take effect" : "these to take effect");
    if (!louder)
        log_set_level(level);
    running.log_level = level;
    // After the line about the reload, which the session's own follows.
    if (renewing && renew)
        renew("the TLS files changed");
    notifier.reloaded();
}

} // namespace vantord
