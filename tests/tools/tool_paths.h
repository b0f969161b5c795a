// Running the tools under test by their build paths.
#ifndef VANTOR_TESTS_TOOLS_TOOL_PATHS_H
#define VANTOR_TESTS_TOOLS_TOOL_PATHS_H

#include <string>
#include <vector>

#include "run_tool.h"

namespace vt
{

// args is a copy, so the program's path can be put in front; run_tool executes the first element.
inline ToolRun vantor_pub(std::vector<std::string> args,
                          const std::string &input = "")
{
    args.insert(args.begin(), VANTOR_PUB_PATH);
    return run_tool(args, input);
}

inline ToolRun vantor_status(std::vector<std::string> args)
{
    args.insert(args.begin(), VANTOR_STATUS_PATH);
    return run_tool(args);
}

// A text shorter than prefix gives false, as compare stops at the text's end.
inline bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace vt

#endif
