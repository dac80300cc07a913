/*
 * Builds a child's environment as a list of NAME=value strings: first the inherited variables that
 * pass the minimal list and are not in the entry, then the entry's own.
 */
#include "mcp/server_environment.h"

#include <algorithm>

namespace mivo::mcp {

std::vector<std::string> ServerEnvironment(
    const char* const* inherited, const std::vector<std::pair<std::string, std::string>>& entry) {
  std::vector<std::string> out;
  for (const char* const* e = inherited; e != nullptr && *e != nullptr; ++e) {
    std::string_view variable(*e);
    size_t equals = variable.find('=');
    // Without a "=" there is no name to check against the list.
    if (equals == std::string_view::npos) continue;
    std::string_view name = variable.substr(0, equals);
    bool replaced = std::ranges::any_of(entry, [name](const auto& kv) { return kv.first == name; });
    if (InMinimalEnvironment(name) && !replaced) out.emplace_back(variable);
  }
  for (const auto& [name, value] : entry) out.push_back(name + "=" + value);
  return out;
}

}  // namespace mivo::mcp
