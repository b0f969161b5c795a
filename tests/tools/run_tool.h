// A tool under test run to its end as a child process, with its output
// captured.
#ifndef VANTOR_TESTS_TOOLS_RUN_TOOL_H
#define VANTOR_TESTS_TOOLS_RUN_TOOL_H

#include <string>
#include <vector>

#include <sys/types.h>

#include "harness.h"

namespace vt
{

// A user to run a tool as, with no supplementary groups.
struct RunAs {
    uid_t uid;
    gid_t gid;
};

struct ToolRun {
    // The exit status, or -1 when the tool did not exit by itself (killed
    // by a signal, or at the bound).
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv with input on its stdin and waits for its end, at most bound;
// a tool still running then is killed. With as, the tool runs as that
// user (the test must be root); otherwise as the test's own.
ToolRun run_tool(const std::vector<std::string> &argv,
                 const std::string &input = "", milliseconds bound = kLongWait,
                 const RunAs *as = nullptr);

// Whether user as may run the program at path: the build can lie under a
// directory that is closed to other users (a private temporary one).
bool runnable_by(const RunAs &as, const char *path);

} // namespace vt

#endif
