/*
 * Turns a denied access decision into an error for the model, preferring a filesystem error over
 * the rule's reason.
 */
#include "tools/refusal.h"

#include <fmt/format.h>

namespace mivo::tools {

ToolResult Refusal(std::string_view what, const std::string& path, const AccessDecision& access) {
  if (access.err) return ToolResult::ModelError(access.err);
  return ToolResult::ModelError(
      fmt::format("{} '{}' is protected by {}", what, path, access.reason));
}

}  // namespace mivo::tools
