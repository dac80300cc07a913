// Keeping this program's own files (its log, the documentation index and the index's lock and
// journals, core/program_files.h) out of the git repository it is started in, so that they are
// never committed or pushed by accident: their names go into the repository's local exclude file
// ("info/exclude" of its git directory), which git reads but never shares.
// Thread-safe: it keeps no state, but two calls at once for one repository may both append.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace mivo::coding {

// The lines ExcludeProgramFiles makes sure of, one file name each.
std::vector<std::string> ProgramFileExcludes();

// Finds the repository holding `start_dir` (the directory itself or the nearest parent with a
// ".git" directory, or a ".git" file naming the git directory, as a worktree or submodule has)
// and appends to its exclude file the lines of ProgramFileExcludes it lacks; creates the file (and
// its "info" directory) when missing. Outside a repository it does nothing. A linked "info"
// directory or exclude file is refused, never followed. The error is for the log: nothing here
// should stop the program.
Error ExcludeProgramFiles(const std::string& start_dir);

}  // namespace mivo::coding
