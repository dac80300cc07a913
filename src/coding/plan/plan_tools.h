// Plan mode: the plan tools, the interruptions by which they steer the coordinator, and the texts
// shown for the plan and its task queue.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "coding/workflow.h"
#include "core/tool.h"

namespace mivo::coding {

extern const Error InteruptEnterPlan;    // "enter plan"
extern const Error InteruptExecutePlan;  // "execute plan"

// The plan tools named in `names`, in the fixed order agent, plan_enter, plan_exit, plan_edit,
// plan_write, plan_read, tasks_read. Without names, those that each tool declares it belongs to
// in the current mode: plan_exit, plan_edit, plan_write, plan_read in plan mode; agent,
// plan_enter, plan_read, tasks_read otherwise.
std::vector<ToolDef> PlanDefs(MivoAgentWorkflow& wf,
                              const std::optional<std::vector<std::string>>& names = std::nullopt);
// All seven, in that order.
std::vector<ToolDef> AllPlanDefs(MivoAgentWorkflow& wf);

// "\nCurrent Plan:\n\n<plan>\n\n".
std::string AssemblePlan(const std::string& plan);
// "\nCurrent Tasks:\n\n" and each task with its position, dependencies and prompt.
std::string AssembleTasks(const std::vector<Task>& tasks);

// The question asked when the model wants to leave plan mode.
inline constexpr const char* kPlanExitQuestion =
    "Mivo wants to exit plan mode. Do you agree? [yes (or y)/Free text answer to follow up]";

}  // namespace mivo::coding
