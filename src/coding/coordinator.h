// The coordinator: the agent that handles a user request. It reads, asks, searches the
// documentation, delegates, plans and commits; it restarts when it enters plan mode or spends its
// turn budget, and hands over to plan execution once a plan is approved.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "coding/workflow.h"

namespace mivo::coding {

inline constexpr int64_t kCoordinatorFirstPassTurns = 5;
inline constexpr int64_t kCoordinatorLaterPassTurns = 10;
// Passes of one request at most: each restart after a spent turn budget or plan mode's entry is
// one.
inline constexpr int kCoordinatorMaxPasses = 20;

// Nine tools outside plan mode, seven in it; then the tools of the MCP servers, whose permission
// entries are written into `ctx`. In plan mode only the tools whose effect changes nothing (they
// read, ask or work on the plan) are offered: no git steps, no MCP tools that do more than read.
std::vector<ToolDef> CoordinatorToolDef(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx);

// Saves `history` to the workflow's session log, if it has one; with `sync` it is forced to the
// disk too (the end of a request). A failure to save is shown once as a warning and otherwise
// changes nothing.
void SaveConversation(MivoAgentWorkflow& wf, const std::vector<Message>& history,
                      OutputChannel& out, bool sync);

agent::RunResult RunCoordinator(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                                const std::string& user_input, OutputChannel& out,
                                std::vector<Message> history);

}  // namespace mivo::coding
