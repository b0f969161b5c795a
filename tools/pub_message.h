// The library's message object for one of vantor-pub's messages, with the
// options' MQTT 5 properties.
#ifndef VANTOR_TOOLS_PUB_MESSAGE_H
#define VANTOR_TOOLS_PUB_MESSAGE_H

#include <string>
#include <string_view>

#include <vantor.h>

#include "pub_options.h"

// A new message of payload with the options' qos, retain and properties,
// for Vantor_message_free; NULL with the library's text in *why when a
// value is refused (or no memory).
VantorMessage *pub_message(const PubOptions &options, std::string_view payload,
                           std::string *why);

// Why the options' properties cannot be sent (the library's words, e.g.
// "Bad parameter: content type is not UTF-8"); empty when they can.
std::string pub_properties_problem(const PubOptions &options);

#endif
