// What SIGHUP does: the settings are read again (the key file vantord
// started with, then its command line), and what can change while vantord
// runs changes: the allow lists, for the connections accepted from then
// on, the ACL file's rules, for the next request of every peer, and the
// log level. A change to any other setting is logged as one
// that needs a restart; settings that cannot be used (a file that no
// longer parses, say) are logged and change nothing.
#ifndef VANTORD_RELOAD_H
#define VANTORD_RELOAD_H

#include "config.h"
#include "notify.h"
#include "server.h"

namespace vantord
{

// On the loop. running is updated to what is in effect afterwards;
// notifier tells the service manager of the reload.
void reload_settings(Config &running, Server &server, Notifier &notifier);

} // namespace vantord

#endif
