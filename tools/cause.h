// Why a tool could not talk to vantord, in words: the library's
// Vantor_diagnose, where those words live. The library's texts name the
// step that failed ("Initialization fails", "Receiving fails"); this tells
// why.
#ifndef VANTOR_TOOLS_CAUSE_H
#define VANTOR_TOOLS_CAUSE_H

#include <string>

// After a call that failed with VANTOR_FAILED: what the endpoint's socket
// file shows, for example "vantord is not running: no socket at PATH", or
// which group this user would have to join to use it. Empty when it shows
// nothing wrong.
std::string socket_cause();

// vantord's own words when its allow lists leave this process out (it
// answers every request so); empty when it lets it in or cannot be asked.
std::string not_allowed_cause();

#endif
