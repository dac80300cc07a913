// The check every tool that writes files makes before it writes: git's own files are never
// written, and the files that steer the agent (CheckWrite, core/path_rules.h) only with the user's
// yes. Thread-safe: keeps no state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/output.h"
#include "core/tool.h"

namespace mivo::tools {

// Nothing when the tool `tool` may write `resolved` (a path CanAccess allowed), else the result
// the tool returns instead of writing. A file that steers the agent is written only after the
// user answers yes to a question that names it, asked here when the tool runs without asking
// (edits allowed); when it does not, the permission question, which shows the path, was asked
// before the tool ran. Where nobody can answer, the answer is no and the result says why.
std::optional<ToolResult> GuardWrite(const std::shared_ptr<Context>& ctx, const std::string& tool,
                                     const std::string& resolved, OutputChannel& out);

}  // namespace mivo::tools
