// The files this program keeps among a project's files, which the file and search tools never
// show: its log and the documentation index in the start directory, and the temporary file a
// write fills beside its target before renaming it over the target.
#pragma once

#include <string>
#include <string_view>

namespace mivo {

inline constexpr std::string_view kLogFileName = "mivo.log";
inline constexpr std::string_view kIndexFileName = ".mivo-knowledge.db";
// Beside an index file: the lock file held while it is open (the index's name and this suffix),
// and SQLite's journals.
inline constexpr std::string_view kIndexLockSuffix = ".lock";
inline constexpr std::string_view kIndexCompanionSuffixes[] = {kIndexLockSuffix, "-journal",
                                                               "-wal", "-shm"};

inline constexpr std::string_view kTempFileInfix = ".mivo-";

// A template for mkstemp: the target's directory, ".<base>.mivo-XXXXXX".
std::string TempFileTemplate(const std::string& target);

// Whether a file name (no directory) is such a temporary file's, with a suffix of six to eight
// letters and digits.
bool IsTemporaryWriteName(std::string_view name);

// Whether a path relative to the start directory names the log, the index or one of the index's
// companions.
bool IsProgramFile(std::string_view rel_path);

}  // namespace mivo
