/*
 * Builds the mkstemp template for a write and recognises the names made from it; both sides rest
 * on kTempFileInfix.
 */
#include "core/temp_files.h"

#include <algorithm>
#include <cctype>

#include "core/path.h"

namespace mivo {

std::string TempFileTemplate(const std::string& target) {
  return PathJoin({PathDir(target), "." + PathBase(target) + std::string(kTempFileInfix) + "XXXXXX"});
}

bool IsTemporaryWriteName(std::string_view name) {
  size_t at = name.rfind(kTempFileInfix);
  // The infix must start at index 2 or later, so ".a.mivo-123456" passes but ".mivo-123456" does
  // not.
  if (name.empty() || name.front() != '.' || at == std::string_view::npos || at < 2) return false;
  std::string_view suffix = name.substr(at + kTempFileInfix.size());
  return suffix.size() >= 6 && suffix.size() <= 8 &&
         std::all_of(suffix.begin(), suffix.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace mivo
