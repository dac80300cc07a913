// Dispatch of one tool call by name to the definition that carries it out.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/output.h"
#include "core/tool.h"

namespace mivo::tools {

// The first definition in `toolDefs` named `name`, or null.
const ToolDef* FindDef(const std::vector<ToolDef>& toolDefs, const std::string& name);

// Runs the first definition in `toolDefs` named `name` and returns what it returns. Errors for a
// name no definition has ("unknown tool: <name>") and for a definition without a callback. Sends
// a debug event "Execute: <name>" first. Safe to call from several threads at once.
ToolResult Execute(const std::shared_ptr<Context>& ctx, const std::vector<ToolDef>& toolDefs,
                   const std::string& name, const nlohmann::json& args, OutputChannel& out);

}  // namespace mivo::tools
