// A tool under test run to its end as a child process, with its output
// captured.
#ifndef VANTOR_TESTS_TOOLS_RUN_TOOL_H
#define VANTOR_TESTS_TOOLS_RUN_TOOL_H

#include <string>
#include <vector>

#include "harness.h"

namespace vt
{

struct ToolRun {
    // The exit status, or -1 when the tool did not exit by itself (killed
    // by a signal, or at the bound).
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv with input on its stdin and waits for its end, at most bound;
// a tool still running then is killed.
ToolRun run_tool(const std::vector<std::string> &argv,
                 const std::string &input = "", milliseconds bound = kLongWait);

} // namespace vt

#endif
