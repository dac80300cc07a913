// What may happen when the model calls a tool, and how that follows from what the tool does.
//
// A call runs under the permission of its tool's explicit entry in the execution context where
// something really is decided per tool (the tools of MCP servers, a tool an agent's own context
// refuses); every other tool runs under what its declared effect gives under the workflow's
// switches. Nothing here keeps a list of tool names. Plain values and pure functions: thread-safe.
#pragma once

#include <iosfwd>
#include <string_view>

#include "core/tool.h"

namespace mivo {

// "allow", "ask", "deny"; "unknown" for a value outside the enum.
std::string_view PermissionName(Permission permission);
std::ostream& operator<<(std::ostream& os, Permission permission);

// The user's switches that spare the questions for the tools that change things.
struct PermissionSwitches {
  bool allow_edits = false;  // tools that write files run without asking
  bool allow_shell = false;  // tools that run a command line the model wrote run without asking
  // The project is trusted: the tools that run fixed commands run without asking. In a project
  // not trusted they count as commands, for what they run comes from the project's files.
  bool project_trusted = true;

  bool operator==(const PermissionSwitches&) const = default;
};

// What a tool with `effect` runs under: tools that read, ask the user or steer the workflow run;
// tools that run fixed commands run in a trusted project and count as commands otherwise; tools
// that write files ask unless edits are allowed; tools that run the model's commands ask unless
// the shell is allowed; an effect this function does not know asks.
Permission EffectPermission(ToolEffect effect, PermissionSwitches switches);

}  // namespace mivo
