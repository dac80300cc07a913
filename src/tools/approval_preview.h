// What a tool call will do, worked out before it runs, for the question that asks the user to
// allow it: a file change as a diff against the file as it is now, a command with the directory it
// runs in, any other call's arguments as indented JSON. Reads files only (never writes); safe to
// call from any thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/context.h"
#include "core/output.h"

namespace mivo::tools {

ToolApproval DescribeToolCall(const std::shared_ptr<Context>& ctx, const std::string& tool,
                              const nlohmann::json& args);

}  // namespace mivo::tools
