// Dispatch of a tool call by name.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/output.h"
#include "core/tool.h"

namespace mivo::tools {

// Runs the first definition named `name`: "unknown tool: <name>" when there is none,
// "tool <name> has no Execute callback" when it has no callback.
ToolResult Execute(const std::shared_ptr<Context>& ctx, const std::vector<ToolDef>& tool_defs,
                   const std::string& name, const nlohmann::json& args, OutputChannel& out);

}  // namespace mivo::tools
