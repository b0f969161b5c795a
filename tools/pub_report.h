// How vantor-pub tells its user about outcomes: failures on stderr (unless
// --quiet), with --verbose every message's result on stdout, and at the end
// the messages vantord only stored and, with --keep-going, those that
// failed.
#ifndef VANTOR_TOOLS_PUB_REPORT_H
#define VANTOR_TOOLS_PUB_REPORT_H

#include <cstddef>
#include <string>

#include "pub_options.h"

class PubReport
{
  public:
    // numbered: more than one message may be sent, so each line names the
    // message it is about, counting from 1.
    PubReport(const PubOptions &options, bool numbered)
        : verbose_(options.verbose), quiet_(options.quiet),
          keep_going_(options.keep_going), numbered_(numbered),
          unit_(options.source == PubSource::stdin_lines ? "line" : "message")
    {
    }

    // The outcome of message number, with the flags of its acknowledgement;
    // text is the library's error text, or NULL when it gave none. Callers
    // on several threads must take turns.
    void outcome(size_t number, int result, unsigned ack_flags,
                 const char *text);

    // A failure that belongs to no one message.
    void failure(int result, const char *text) const;

    // Why the failure reported before happened, on a line of its own.
    void cause(const std::string &why) const;

    // The last lines, once every outcome is in: how many of the messages
    // vantord only stored (and, when login is not empty, that vantord
    // cannot log in to its broker and why), and with --keep-going how many
    // failed, and how many went without their MQTT 5 properties (the
    // broker speaks MQTT 3.1.1); nothing when there were none.
    void summary(const std::string &login = "") const;

    size_t stored() const
    {
        return stored_;
    }

  private:
    bool verbose_;
    bool quiet_;
    bool keep_going_;
    bool numbered_;
    const char *unit_; // what a message is called in the count of failures
    size_t reported_ = 0;
    size_t stored_ = 0;
    size_t failed_ = 0;
    size_t dropped_ = 0; // sent without their MQTT 5 properties
};

#endif
