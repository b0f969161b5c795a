// Exit statuses of the tools. A failed library call exits with its result
// code (1 to 5) unchanged, so scripts can tell the failures apart; the
// statuses of the tools' own failures come from sysexits(3) and never
// collide with a result.
#ifndef VANTOR_TOOLS_EXIT_STATUS_H
#define VANTOR_TOOLS_EXIT_STATUS_H

// vantor-status --check: vantord answered, but is not connected to its
// broker or not accepting publications.
constexpr int kExitNotReady = 6;
// The command line cannot be used.
constexpr int kExitUsage = 64;
// vantor-pub: the message file or standard input could not be read.
constexpr int kExitNoInput = 66;

#endif
