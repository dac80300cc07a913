// Every tool the workflow can offer to any of its agents, each with its declared effect: what the
// permissions that follow from the switches are derived from.
#pragma once

#include <vector>

#include "core/tool.h"
#include "mivoagent/workflow.h"

namespace mivo::mivoagent {

// The built-in tools (with the configured checks when enabled), search_documentation, explorer,
// agent and the plan tools, git_add and git_commit, bound to `wf`.
std::vector<ToolDef> AllToolDefs(MivoAgentWorkflow& wf);

}  // namespace mivo::mivoagent
