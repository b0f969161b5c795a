// How vantor-pub tells its user about outcomes: failures on stderr (unless
// --quiet), and with --verbose every message's result on stdout.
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
        : verbose_(options.verbose), quiet_(options.quiet), numbered_(numbered)
    {
    }

    // The outcome of message number; text is the library's error text, or
    // NULL when it gave none. Callers on several threads must take turns.
    void outcome(size_t number, int result, const char *text) const;

    // A failure that belongs to no one message.
    void failure(int result, const char *text) const;

    // Why the failure reported before happened, on a line of its own.
    void cause(const std::string &why) const;

  private:
    bool verbose_;
    bool quiet_;
    bool numbered_;
};

#endif
