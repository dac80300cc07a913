// Every tool the workflow can offer to any of its agents, each with its declared effect (the MCP
// servers' tools aside): where the explorer's refusals of commands are drawn from.
#pragma once

#include <vector>

#include "coding/workflow.h"
#include "core/tool.h"

namespace mivo::coding {

// The built-in tools (with the configured checks when enabled), search_documentation, explorer,
// agent and the plan tools, git_add and git_commit, bound to `wf`.
std::vector<ToolDef> AllToolDefs(MivoAgentWorkflow& wf);

}  // namespace mivo::coding
