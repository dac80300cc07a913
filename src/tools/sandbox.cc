/*
 * Builds the bwrap command line for a sandboxed command, probes whether bwrap can run here, and
 * guesses from output whether the sandbox got in the way. The argument list is assembled in one
 * pass from the layout, and its order carries meaning because bwrap applies mounts and environment
 * changes in sequence. Nothing is kept between calls.
 */
#include "tools/sandbox.h"

#include <array>

#include "core/cancel.h"
#include "core/local_os.h"

namespace mivo::tools {

std::string_view SandboxModeName(SandboxMode mode) {
  switch (mode) {
    case SandboxMode::kOff:
      return "off";
    case SandboxMode::kWorkspaceWrite:
      return "workspace-write";
    case SandboxMode::kReadOnly:
      return "read-only";
  }
  return "off";
}

std::vector<std::string> SandboxArgs(const SandboxLayout& layout, const std::string& program,
                                     const std::vector<std::string>& args) {
  // The read-only bind of the root comes first, so that the later mounts lie over it.
  std::vector<std::string> out = {"--die-with-parent",
                                  "--new-session",
                                  "--unshare-pid",
                                  "--ro-bind",
                                  "/",
                                  "/",
                                  "--dev",
                                  "/dev",
                                  "--proc",
                                  "/proc"};
  auto add = [&out](std::initializer_list<std::string> words) {
    out.insert(out.end(), words.begin(), words.end());
  };
  if (layout.mode == SandboxMode::kReadOnly) {
    // An empty tmpfs hides the host's temporary directory; the project keeps the read-only view
    // from the root bind.
    add({"--tmpfs", layout.temp_dir});
  } else {
    add({"--bind", layout.temp_dir, layout.temp_dir});
    add({"--bind", layout.project, layout.project});
    // This must follow the project's writable bind, or that bind would cover it and leave .git
    // writable.
    if (!layout.git_dir.empty()) add({"--ro-bind", layout.git_dir, layout.git_dir});
  }
  if (!layout.network) add({"--unshare-net"});
  // Clearing comes before the first --setenv, which it would otherwise undo.
  add({"--clearenv"});
  for (const std::string& variable : layout.environment) {
    // The split is at the first '=', so "A=b=c" sets A to "b=c"; an entry without '=' is skipped.
    size_t eq = variable.find('=');
    if (eq == std::string::npos) continue;
    add({"--setenv", variable.substr(0, eq), variable.substr(eq + 1)});
  }
  add({"--setenv", "TMPDIR", layout.temp_dir});  // the one temporary directory that is writable
  if (!layout.work_dir.empty()) add({"--chdir", layout.work_dir});
  // The "--" keeps bwrap from reading the program's own options as its own.
  add({"--", program});
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

bool SandboxWorks(const std::string& bwrap) {
  LocalOS local;
  RunResult run = local.Run(CancelCtx().WithTimeout(std::chrono::seconds(10)), bwrap,
                            {"--die-with-parent", "--unshare-pid", "--unshare-net", "--ro-bind",
                             "/", "/", "--dev", "/dev", "--proc", "/proc", "--", "true"});
  return !run.err;
}

// Matches fixed, case-sensitive phrases, so a hit is a hint: an ordinary file permission error
// reads the same.
bool LooksLikeSandboxRefusal(std::string_view output) {
  static constexpr std::array<std::string_view, 9> kSigns = {
      "Read-only file system",     "Permission denied",      "Operation not permitted",
      "Network is unreachable",    "Could not resolve host", "Temporary failure in name resolution",
      "Name or service not known", "Connection refused",     "No address associated with hostname"};
  for (std::string_view sign : kSigns) {
    if (output.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace mivo::tools
