// Where a search tool (grep, glob) starts: its optional "path" argument, a directory inside the
// project, resolved against the base path; the base path itself without one. Thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/context.h"
#include "core/tool.h"

namespace mivo::tools {

// The absolute directory to search, or the tool's answer when the path may not be searched (it
// lies outside the project or is ignored) or is no directory.
std::expected<std::string, ToolResult> SearchRoot(const std::shared_ptr<Context>& ctx,
                                                  const nlohmann::json& args);

}  // namespace mivo::tools
