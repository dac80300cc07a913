// The ignore file's patterns and how one matches a path relative to the base path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo {

// One pattern per line; lines trimmed; empty lines and "#" comments skipped.
std::vector<std::string> ParseCursorIgnoreData(std::string_view data);
// The first pattern, in file order, that matches `rel_path`.
std::optional<std::string> MatchesCursorIgnorePattern(const std::vector<std::string>& patterns,
                                                      std::string_view rel_path);
bool MatchesSinglePattern(std::string_view pattern, std::string_view rel_path);

}  // namespace mivo
