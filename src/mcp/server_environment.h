// The environment a stdio MCP server starts with. A server may come from the config.yaml of a
// project the user has just cloned, and any of its tools may hand what it sees to the model, so
// it does not inherit this program's environment, which holds API keys and passwords: only the
// harmless variables a program needs to run (kServerEnvironment) and exactly what its own entry
// names.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/minimal_environment.h"

namespace mivo::mcp {

// The variables passed on from this program's environment when set (see minimal_environment.h).
inline constexpr const auto& kServerEnvironment = kMinimalEnvironment;

// "NAME=value" for each variable of `inherited` (a null-terminated list such as environ) that
// kServerEnvironment names, then each of `entry`, which replaces an inherited one of its name.
std::vector<std::string> ServerEnvironment(
    const char* const* inherited, const std::vector<std::pair<std::string, std::string>>& entry);

}  // namespace mivo::mcp
