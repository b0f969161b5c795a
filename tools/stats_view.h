// vantord's statistics as vantor-status shows them to a person.
#ifndef VANTOR_TOOLS_STATS_VIEW_H
#define VANTOR_TOOLS_STATS_VIEW_H

#include <string>

#include "json_reader.h"

// The statistics, one counter a line in groups, from what
// Vantor_get_stats gave. A member the answer lacks shows as "-", but for
// those of the durable store, which a vantord without one does not send:
// its group and its counters are left out then.
std::string stats_readable(const JsonValue &stats);

// Why vantord is not connected to its broker, as the lines that follow
// "connected to the broker: no": since when, the last failure with its
// time, and what the durable store holds (or that it is off). Empty when
// the statistics say it is connected or say nothing.
std::string not_connected_lines(const JsonValue &stats);

// Why the broker refuses vantord's login ("not authorised"), from its
// statistics; empty when it does not, or they do not say.
std::string refused_login(const JsonValue &stats);

#endif
