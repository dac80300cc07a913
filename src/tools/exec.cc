/*
 * Walks the definitions in order and settles on the first name that matches, so a later duplicate
 * is not tried even when the first one lacks a callback.
 */
#include "tools/exec.h"

namespace mivo::tools {

ToolResult Execute(const std::shared_ptr<Context>& ctx, const std::vector<ToolDef>& toolDefs,
                   const std::string& name, const nlohmann::json& args, OutputChannel& out) {
  out.Send(OutputEvent{.Kind = KindDebug, .Text = "Execute: " + name});
  for (const ToolDef& def : toolDefs) {
    if (def.Function.Name != name) continue;
    if (!def.Execute) return {"", Errorf("tool {} has no Execute callback", name)};
    return def.Execute(ctx, args, out);
  }
  return {"", Errorf("unknown tool: {}", name)};
}

}  // namespace mivo::tools
