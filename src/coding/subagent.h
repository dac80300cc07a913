// Sub-agents: the `agent` tool that delegates a task to a general or explorer sub-agent with its
// own nested output, and the standalone read-only `explorer` tool.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "coding/workflow.h"
#include "core/context.h"
#include "core/output.h"
#include "core/tool.h"

namespace mivo::coding {

// Turn budget of a sub-agent run before it writes a checkpoint and continues.
inline constexpr int64_t kSubAgentMaxTurns = 20;
// Continuations of one sub-agent's run at most, after its turn budget was spent.
inline constexpr int kSubAgentMaxContinuations = 20;

ToolDef AgentToolDef(MivoAgentWorkflow& wf);
ToolDef ExplorerToolDef(MivoAgentWorkflow& wf);

// Validates the type ("general" or "explorer"), runs the sub-agent under a nested channel named
// "<type>-Agent" and returns its final text. Also runs each task of an approved plan.
[[nodiscard]] std::expected<std::string, Error> RunAgent(
    MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx, const std::string& description,
    const std::string& prompt, const std::string& agent_type, OutputChannel& out);

// The standalone explorer: read-only tools, the directory overview first; its text and error.
ToolResult ExplorerWorkflow(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                            const std::string& user_input, OutputChannel& out);

}  // namespace mivo::coding
