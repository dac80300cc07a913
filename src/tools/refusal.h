// The answer of a tool to a path the access rules did not allow: "<what> '<path>' is protected by
// <reason>", or the filesystem's own error when the rules could not be checked because it cannot
// be reached (a lost connection). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/path_rules.h"
#include "core/tool.h"

namespace mivo::tools {

ToolResult Refusal(std::string_view what, const std::string& path, const AccessDecision& access);

}  // namespace mivo::tools
