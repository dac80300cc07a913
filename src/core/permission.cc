/*
 * Maps a tool's effect and the user's switches to a permission, and a permission to its printed
 * name; it keeps no state, and no path here yields kDeny.
 */
#include "core/permission.h"

#include <ostream>

namespace mivo {

std::string_view PermissionName(Permission permission) {
  switch (permission) {
    case Permission::kAllow:
      return "allow";
    case Permission::kAsk:
      return "ask";
    case Permission::kDeny:
      return "deny";
  }
  // Reached only by a value cast from outside the cases; without it, control would run off the
  // end, which is undefined.
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, Permission permission) {
  return os << PermissionName(permission);
}

Permission EffectPermission(ToolEffect effect, PermissionSwitches switches) {
  switch (effect) {
    case ToolEffect::kReadOnly:
    case ToolEffect::kAsksUser:
    case ToolEffect::kSteersWorkflow:
      return Permission::kAllow;
    case ToolEffect::kRunsFixedCommands:
      // Trust is tested first, so allow_shell matters only in an untrusted project: false and
      // false give kAsk, false and true give kAllow.
      if (switches.project_trusted) return Permission::kAllow;
      return switches.allow_shell ? Permission::kAllow : Permission::kAsk;
    case ToolEffect::kWritesFiles:
      // allow_shell has no say here: with it on and allow_edits off, a write still asks.
      return switches.allow_edits ? Permission::kAllow : Permission::kAsk;
    case ToolEffect::kRunsCommands:
      return switches.allow_shell ? Permission::kAllow : Permission::kAsk;
  }
  // A value no case names (an effect added without a rule here, or a corrupt one) gets no pass.
  return Permission::kAsk;
}

}  // namespace mivo
