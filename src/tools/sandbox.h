// The sandbox the model's commands run in on this machine: bubblewrap (bwrap) with the whole
// filesystem read-only but for the project and the temporary directory (in workspace-write mode;
// in read-only mode the project too stays read-only and the temporary directory is a private one),
// the project's .git read-only (Mivo's own git tools, which run outside, write it), no network
// unless it is allowed, and only the minimal environment (minimal_environment.h) instead of this
// program's. Pure functions but SandboxWorks, which starts bwrap once: all thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mivo::tools {

enum class SandboxMode { kOff, kWorkspaceWrite, kReadOnly };

// "off", "workspace-write", "read-only".
std::string_view SandboxModeName(SandboxMode mode);

// What a sandboxed command sees: the mode, the network, the directories and the environment.
struct SandboxLayout {
  SandboxMode mode = SandboxMode::kOff;
  bool network = false;
  std::string bwrap = "/usr/bin/bwrap";
  std::string project;   // absolute, real
  std::string git_dir;   // the project's .git directory when it lies below it; empty otherwise
  std::string temp_dir;  // TMPDIR, else /tmp
  std::string work_dir;  // where the command starts
  std::vector<std::string> environment;  // "NAME=value"
};

// bwrap's arguments that run `program` with `args` in the sandbox `layout` describes: which
// directories it sees writable, whether it reaches the network, its environment.
std::vector<std::string> SandboxArgs(const SandboxLayout& layout, const std::string& program,
                                     const std::vector<std::string>& args);

// Whether `bwrap` exists and can make a sandbox on this machine (some containers forbid the
// namespaces it needs): starts it once with `true`.
bool SandboxWorks(const std::string& bwrap);

// Whether a failed command's output reads like something the sandbox forbade: a write to a
// read-only filesystem, a permission refused, a network that cannot be reached.
bool LooksLikeSandboxRefusal(std::string_view output);

}  // namespace mivo::tools
