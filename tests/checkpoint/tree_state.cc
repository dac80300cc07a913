/*
 * Turns a directory tree into a map that can be compared, and runs shell commands for their
 * output. TreeState does not follow links and holds the content of the regular files outside .git
 * in memory, which suits the small trees of tests.
 */
#include "checkpoint/tree_state.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mivo::testing {

std::map<std::string, std::string> TreeState(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> state;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // The mode holds the type bits too: a regular file with mode 644 starts with "100644", so a
    // change of type shows as well.
    std::string entry = fmt::format("{:o}", st.st_mode);
    if (rel == ".git" || rel.starts_with(".git/")) {
      state[rel] = S_ISDIR(st.st_mode) ? "dir" : "file";
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      entry += " -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      entry += " " + content.str();
    }
    state[rel] = entry;
  }
  return state;
}

std::string Shell(const std::string& dir, const std::string& command, int* status) {
  // The parentheses make the redirect cover every part of a compound command.
  std::string line = fmt::format("cd '{}' && ({}) 2>&1", dir, command);
  FILE* p = ::popen(line.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  // -1 stands for a shell that did not exit normally, such as one killed by a signal.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace mivo::testing
