#include "pub_report.h"

#include <cstdio>

#include <vantor.h>

#include "result_name.h"

namespace
{

// "3 of 10 lines", "1 of 1 message".
std::string count_of(size_t n, size_t total, const char *unit)
{
    return std::to_string(n) + " of " + std::to_string(total) + " " + unit +
           (total == 1 ? "" : "s");
}

} // namespace

void PubReport::outcome(size_t number, int result, unsigned ack_flags,
                        const char *text)
{
    bool stored = result == VANTOR_OK && (ack_flags & VANTOR_ACK_STORED) != 0;
    reported_++;
    stored_ += stored;
    failed_ += result != VANTOR_OK;
    dropped_ += (ack_flags & VANTOR_PROPERTIES_DROPPED) != 0;
    if (verbose_) {
        const char *also =
            stored ? " (stored by vantord, not yet confirmed by the broker)"
                   : "";
        if (numbered_)
            std::printf("message %zu: %s%s\n", number, result_name(result),
                        also);
        else
            std::printf("%s%s\n", result_name(result), also);
        std::fflush(stdout);
    }
    if (result == VANTOR_OK || quiet_)
        return;
    if (numbered_)
        std::fprintf(stderr, "vantor-pub: message %zu: ", number);
    else
        std::fputs("vantor-pub: ", stderr);
    if (text != nullptr)
        std::fprintf(stderr, "%s: %s\n", result_name(result), text);
    else
        std::fprintf(stderr, "%s\n", result_name(result));
}

void PubReport::failure(int result, const char *text) const
{
    if (quiet_)
        return;
    std::fprintf(stderr, "vantor-pub: %s: %s\n", result_name(result), text);
}

void PubReport::cause(const std::string &why) const
{
    if (quiet_ || why.empty())
        return;
    std::fprintf(stderr, "vantor-pub: %s\n", why.c_str());
}

void PubReport::summary(const std::string &login) const
{
    if (quiet_)
        return;
    if (stored_ > 0) {
        std::string which = numbered_ ? count_of(stored_, reported_, "message")
                                      : std::string("the message was");
        if (login.empty())
            std::fprintf(stderr,
                         "vantor-pub: %s stored by vantord, not yet confirmed "
                         "by the broker\n",
                         which.c_str());
        else
            std::fprintf(stderr,
                         "vantor-pub: %s stored by vantord, which cannot log "
                         "in to its broker: %s\n",
                         which.c_str(), login.c_str());
    }
    if (dropped_ > 0) {
        std::string which = numbered_ ? count_of(dropped_, reported_, "message")
                                      : std::string("the message was");
        std::fprintf(stderr,
                     "vantor-pub: %s sent without the MQTT 5 properties: "
                     "vantord's broker speaks MQTT 3.1.1\n",
                     which.c_str());
    }
    // A single message's failure line says it all.
    if (keep_going_ && numbered_ && failed_ > 0)
        std::fprintf(stderr, "vantor-pub: %s failed\n",
                     count_of(failed_, reported_, unit_).c_str());
}
