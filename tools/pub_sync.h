// Publishing one message at a time, each answer awaited before the next.
#ifndef VANTOR_TOOLS_PUB_SYNC_H
#define VANTOR_TOOLS_PUB_SYNC_H

#include <cstddef>
#include <string_view>

#include <vantor.h>

#include "pub_options.h"
#include "pub_report.h"

// Sends message number with Vantor_publish_ex (with properties, with
// Vantor_send), reports its outcome and returns its result.
int pub_sync_send(Vantor *handle, const PubOptions &options, PubReport &report,
                  size_t number, std::string_view payload);

#endif
