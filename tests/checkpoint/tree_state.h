// What a test compares before and after an undo: every file below a directory (type, mode and
// content; the .git directory as a list of names only) and the output of read-only git commands.
#pragma once

#include <map>
#include <string>

namespace mivo::testing {

// Path below `root` -> "<type> <mode> <content or link target>"; under .git only the names.
std::map<std::string, std::string> TreeState(const std::string& root);

// The combined output of a shell command run in `dir`, and its exit status.
std::string Shell(const std::string& dir, const std::string& command, int* status = nullptr);

}  // namespace mivo::testing
