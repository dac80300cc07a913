// The lines the user entered, kept between runs: one file per project in the user's state
// directory, readable by the user alone (mode 0600), holding at most kMaxHistoryEntries entries,
// newest last. An entry of several lines is stored on one line with "\n" and "\\" escapes.
// Functions of plain values; a file is written whole to a temporary file and renamed over the old
// one, so a crash leaves the old history or the new one. Not for two threads on one file.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace mivo::tui {

inline constexpr size_t kMaxHistoryEntries = 500;

// "<state dir>/mivo/history/<project name>-<hash of its directory>".
std::string HistoryFileFor(const std::string& state_dir, const std::string& project_dir);

// The entries of `path`, oldest first; none when the file does not exist or cannot be read.
std::vector<std::string> LoadHistory(const std::string& path);

// Writes the last kMaxHistoryEntries of `entries` to `path`, creating its directory (mode 0700).
Error SaveHistory(const std::string& path, const std::vector<std::string>& entries);

}  // namespace mivo::tui
