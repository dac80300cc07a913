// The --allow-tools value: modes and tool names that run without asking from the start.
#pragma once

#include <string>

#include "coding/workflow.h"
#include "core/context.h"
#include "core/error.h"

namespace mivo::coding {

// Applies `value`, a comma-separated list whose items are the modes of SetAllowToolsStartup
// (edits, shell, all) or names of built-in tools ("run_command,edit_file"): a named tool gets an
// allow entry in `ctx`, which its sub-agents' contexts fall back to. Case and blanks around the
// items do not matter; an empty value changes nothing. An item that is neither is the error of
// SetAllowToolsStartup, and then nothing of the value is applied.
Error ApplyAllowTools(MivoAgentWorkflow& wf, Context& ctx, const std::string& value);

}  // namespace mivo::coding
