/*
 * Filters an environment down to the allowed names, each compared exactly or, where the entry ends
 * in an asterisk, by prefix.
 */
#include "core/minimal_environment.h"

#include <algorithm>

namespace mivo {

bool InMinimalEnvironment(std::string_view name) {
  return std::ranges::any_of(kMinimalEnvironment, [name](std::string_view allowed) {
    // Without its asterisk, "LC_*" is the prefix "LC_", which admits "LC_ALL".
    if (allowed.ends_with('*')) return name.starts_with(allowed.substr(0, allowed.size() - 1));
    return name == allowed;
  });
}

std::vector<std::string> MinimalEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) {
    if (InMinimalEnvironment(name)) out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace mivo
