/*
 * Turns a comma-separated value into startup modes and per-tool permissions: the items are
 * normalised, checked against the modes and the configured tools' names, then applied in the order
 * given.
 */
#include "coding/allow_tools.h"

#include <set>
#include <vector>

#include "coding/project_context.h"
#include "core/strings.h"
#include "tools/defs.h"

namespace mivo::coding {

namespace {

std::vector<std::string> Items(const std::string& value) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    // For the last item `comma` is npos, and the huge length makes substr take the rest. "
    // Edits,,ALL" gives "edits" and "all"; an empty value gives no items.
    std::string item = AsciiLower(TrimSpace(value.substr(start, comma - start)));
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

bool IsMode(const std::string& item) { return item == "edits" || item == "shell" || item == "all"; }

}  // namespace

Error ApplyAllowTools(MivoAgentWorkflow& wf, Context& ctx, const std::string& value) {
  std::set<std::string> names;
  for (const ToolDef& def : tools::DefsWithConfig(wf.Settings().tools)) {
    names.insert(def.Function.Name);
  }
  std::vector<std::string> items = Items(value);
  // Checked whole before anything changes.
  for (const std::string& item : items) {
    // A single value is named as it was given.
    bool single = value.find(',') == std::string::npos;
    // The value or item that matched nothing goes to SetAllowToolsStartup, whose result is
    // returned before the loop below applies any item.
    if (!IsMode(item) && !names.contains(item))
      return SetAllowToolsStartup(wf, single ? value : item);
  }
  for (const std::string& item : items) {
    if (IsMode(item)) {
      if (Error err = SetAllowToolsStartup(wf, item)) return err;
    } else {
      ctx.SetPermission(item, Permission::kAllow);
    }
  }
  return {};
}

}  // namespace mivo::coding
