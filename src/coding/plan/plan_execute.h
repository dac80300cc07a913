// Execution of the plan: the task queue runs one task after another, one sub-agent per task, in
// dependency order; each result joins the coordinator's conversation as soon as its task is done.
#pragma once

#include <memory>
#include <vector>

#include "agent/agent.h"
#include "coding/workflow.h"
#include "core/context.h"
#include "core/message.h"
#include "core/output.h"

namespace mivo::coding {

// Extracts the queue if needed and runs it. Returns "Plan execution complete" with `history`
// extended by one "assistant" message per completed task; "No Plan no Tasks" with the error
// "no plan" when there is neither plan nor queue. The caller holds the run lock; this takes only
// the plan lock, and never across a model call.
agent::RunResult PlanExecute(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                             std::vector<Message> history, OutputChannel& out);

}  // namespace mivo::coding
