/*
 * Supplies text that describes the session and its surroundings, namely the system prompt, the
 * status line and a directory listing, and carries the permission switches from startup options to
 * the workflow and on to a Context. SetAllowToolsStartup changes the workflow alone; AutoApprove
 * is the step that copies the switches into a Context. The listing is filtered through the
 * Context's access rules before it is added to the message history.
 */
#include "coding/project_context.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>

#include "coding/mcp_tools.h"
#include "core/path_rules.h"
#include "core/strings.h"
#include "core/text_format.h"

namespace mivo::coding {

namespace {

const std::string kMivoPrompt =
    "You are Mivo, an expert coding assistant working inside a coding-agent harness. You help "
    "users by reading files, executing commands, editing code and writing new files.\n\n"
    "How to proceed:\n"
    "- Discover the codebase with the `agent` tool using `subagent_type` `explorer`: read-only "
    "exploration, broad searches, \"where does X live?\" questions.\n"
    "- Implement edits, commands and multi-step changes with the `agent` tool using "
    "`subagent_type` `general`.\n"
    "- Ground decisions in the project's documentation with `search_documentation` (concepts, "
    "conventions, architecture); it does not replace reading the exact files you change.";

const char* OnOff(bool on) { return on ? "on" : "off"; }

}  // namespace

// Returns a reference to the constant without the current directory, which GetMivoPrompt appends
// to a copy.
const std::string& MivoPromptText() { return kMivoPrompt; }

// A local session gives, for example, "plan: off  allow-edits: on  allow-shell: off  session-id: "
// and the identifier; the ssh part appears only when the workflow has a remote file system.
std::string GetStatus(const MivoAgentWorkflow& wf) {
  std::string status =
      fmt::format("plan: {}  allow-edits: {}  allow-shell: {}", OnOff(wf.PlanMode()),
                  OnOff(wf.AllowEdits()), OnOff(wf.AllowShell()));
  // Where the work happens goes before the session's long identifier, which a narrow status
  // line cuts first (/status shows it whole).
  if (auto remote = wf.Remote().fs) {
    // One copy of the endpoint serves label, directory and lost flag, so they come from the same
    // reading.
    RemoteEndpoint at = remote->Remote();
    status += fmt::format("  ssh: {}:{}", at.label, at.dir);
    if (at.lost) status += " disconnected (/ssh to reconnect)";
  }
  return status + "  session-id: " + wf.SessionID();
}

// Only ever switches permissions on: "edits" leaves the shell switch as it was. Case and
// surrounding blanks are ignored, a blank mode succeeds without a change, and an unknown one fails
// before anything is set.
Error SetAllowToolsStartup(MivoAgentWorkflow& wf, const std::string& mode) {
  std::string m = AsciiLower(TrimSpace(mode));
  if (m.empty()) return {};
  if (m == "all") {
    wf.SetAllowEdits(true);
    wf.SetAllowShell(true);
  } else if (m == "edits") {
    wf.SetAllowEdits(true);
  } else if (m == "shell") {
    wf.SetAllowShell(true);
  } else {
    return Errorf("invalid allow-tools mode {}: want edits, shell, or all", Quote(mode));
  }
  return {};
}

void AutoApprove(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx) {
  // Under the settings lock: of two flips at once, the context ends as the later one left it.
  wf.WithSwitches([&](bool allow_edits, bool allow_shell) {
    ctx->SetSwitches({.allow_edits = allow_edits,
                      .allow_shell = allow_shell,
                      .project_trusted = wf.Settings().permissions.project_trusted});
  });
  ApplyMcpPermissions(wf, ctx);
}

std::string GetMivoPrompt() {
  char cwd[PATH_MAX];
  // getcwd fails if the directory was removed or its path does not fit the buffer; the prompt is
  // then still usable without the directory line.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return kMivoPrompt;
  return kMivoPrompt + "\n\nCurrent directory: " + cwd;
}

// Walks breadth-first, so when the limit stops it, the entries nearest the base are already
// listed. The limit is tested between directories, not between entries: with a limit of 100 and 99
// entries found, a directory of 50 is still read whole and gives 149.
std::expected<std::string, Error> GetDirectoryStructure(const std::shared_ptr<Context>& ctx) {
  auto fs = ctx->FS();
  std::string base = ctx->GetBasePath();
  std::deque<std::string> queue = {base};
  std::vector<std::string> found;
  while (found.size() < maxFiles && !queue.empty()) {
    std::string dir = queue.front();
    queue.pop_front();
    auto entries = fs->ReadDir(dir);
    if (!entries) {
      // Only the base path itself must be readable; an unreadable subdirectory is left out.
      if (dir == base) return std::unexpected(entries.error());
      continue;
    }
    for (const DirEntry& e : *entries) {
      std::string path = ResolvePath(ctx, dir + "/" + e.name);
      // A refused directory is neither listed nor queued, so nothing beneath it is reached through
      // it.
      if (!CanAccess(ctx, path).allowed) continue;
      if (e.is_dir) {
        // Queued without the trailing slash that marks directories in the output, since the slash
        // is added when child paths are joined.
        queue.push_back(path);
        found.push_back(path + "/");
      } else {
        found.push_back(path);
      }
    }
  }
  // The walk yields entries level by level; sorting puts a directory directly ahead of paths
  // beginning with its name and slash.
  std::sort(found.begin(), found.end());
  std::string text;
  for (const std::string& f : found) text += f + "\n";
  if (found.empty()) text = "\n";
  // Directories remain queued only if the limit ended the walk, so the hint is left out when
  // everything queued was visited.
  if (!queue.empty()) {
    text +=
        "There are more directories to explore. Use the 'list_dir' or 'explorer' tool to "
        "explore them.\n";
  }
  return text;
}

// The history is taken by value and handed back with one user message appended. On failure only
// the error returns, so a caller that moved its history in no longer has it.
std::expected<std::vector<Message>, Error> GetDirectoryStructureContext(
    const std::shared_ptr<Context>& ctx, std::vector<Message> history) {
  auto overview = GetDirectoryStructure(ctx);
  if (!overview) return std::unexpected(overview.error());
  history.push_back({.Role = "user",
                     .Content = "<system-reminder># Current directory structure:\n" + *overview +
                                "</system-reminder>"});
  return history;
}

}  // namespace mivo::coding
