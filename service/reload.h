// What SIGHUP does: the settings are read again (the key file vantord
// started with, then its command line), and what can change while vantord
// runs changes: the allow lists, for the connections accepted from then
// on, the ACL file's rules, for the next request of every peer, and the
// log level. A change to any other setting is logged as one
// that needs a restart; settings that cannot be used (a file that no
// longer parses, say) are logged and change nothing. TLS files whose
// contents changed (a renewed certificate) renew the broker session.
#ifndef VANTORD_RELOAD_H
#define VANTORD_RELOAD_H

#include <functional>
#include <string>

#include "config.h"
#include "notify.h"
#include "server.h"

namespace vantord
{

// On the loop. running is updated to what is in effect afterwards;
// notifier tells the service manager of the reload. renew, when given,
// is called with the reason when the TLS files changed: the next
// connection loads them.
void reload_settings(
    Config &running, Server &server, Notifier &notifier,
    const std::function<void(const std::string &why)> &renew = nullptr);

} // namespace vantord

#endif
