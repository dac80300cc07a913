/*
 * Makes and recognises the names of the program's own files by text alone, from one set of
 * constants, so both sides stay in step.
 */
#include "core/program_files.h"

#include <algorithm>
#include <cctype>

#include "core/path.h"

namespace mivo {

std::string TempFileTemplate(const std::string& target) {
  return PathJoin(
      {PathDir(target), "." + PathBase(target) + std::string(kTempFileInfix) + "XXXXXX"});
}

bool IsTemporaryWriteName(std::string_view name) {
  // The last infix counts, since the target's name may hold one too:
  // "..mivo-knowledge.db.mivo-Ab12Cd" gives the suffix "Ab12Cd". A position below 2 would leave no
  // target name after the dot.
  size_t at = name.rfind(kTempFileInfix);
  if (name.empty() || name.front() != '.' || at == std::string_view::npos || at < 2) return false;
  std::string_view suffix = name.substr(at + kTempFileInfix.size());
  return suffix.size() >= 6 && suffix.size() <= 8 &&
         std::all_of(suffix.begin(), suffix.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

bool IsProgramFile(std::string_view rel_path) {
  if (rel_path == kLogFileName || rel_path == kIndexFileName) return true;
  if (!rel_path.starts_with(kIndexFileName)) return false;
  std::string_view suffix = rel_path.substr(kIndexFileName.size());
  // The whole rest must match: "-wal" passes, "-wal2" does not.
  return std::find(std::begin(kIndexCompanionSuffixes), std::end(kIndexCompanionSuffixes),
                   suffix) != std::end(kIndexCompanionSuffixes);
}

}  // namespace mivo
