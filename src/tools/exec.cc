/*
 * Runs a tool call by finding its definition in the caller's list and handing over context,
 * arguments and output; no state is kept between calls.
 */
#include "tools/exec.h"

namespace mivo::tools {

// The pointer leads into `toolDefs` itself, so it is good only while that list lives unchanged.
const ToolDef* FindDef(const std::vector<ToolDef>& toolDefs, const std::string& name) {
  for (const ToolDef& def : toolDefs) {
    if (def.Function.Name == name) return &def;
  }
  return nullptr;
}

ToolResult Execute(const std::shared_ptr<Context>& ctx, const std::vector<ToolDef>& toolDefs,
                   const std::string& name, const nlohmann::json& args, OutputChannel& out) {
  out.Send(OutputEvent{.Kind = KindDebug, .Text = "Execute: " + name});
  const ToolDef* def = FindDef(toolDefs, name);
  if (def == nullptr) return {"", Errorf("unknown tool: {}", name)};
  if (!def->Execute) return {"", Errorf("tool {} has no Execute callback", name)};
  return def->Execute(ctx, args, out);
}

}  // namespace mivo::tools
