#include "coding/plan/plan_execute.h"

#include "coding/plan/plan_parse.h"
#include "coding/plan/taskdeps.h"
#include "coding/subagent.h"
#include "core/log.h"
#include "core/strings.h"

namespace mivo::coding {

namespace {

constexpr const char* kComplete = "Plan execution complete";

// A finished task's result joins the conversation at once and is stored in the workflow, so it
// stays in the coordinator's history even if a later task fails.
void Record(MivoAgentWorkflow& wf, std::vector<Message>& history, const std::string& result) {
  Logf("{}", result);
  history.push_back({.Role = "assistant", .Content = result});
  wf.SetHistory(history);
}

}  // namespace

agent::RunResult PlanExecute(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                             std::vector<Message> history, OutputChannel& out) {
  auto [queued, plan] = wf.WithPlan([](bool&, std::string& plan, std::vector<Task>& tasks) {
    return std::pair{!tasks.empty(), plan};
  });
  if (!queued && !TrimSpace(plan).empty()) {
    if (Error err = EnsureTasksFromPlan(wf, ctx, out)) return {"", {}, err};
  }

  // Take the queue and its order in one step, so that two executions never run the same tasks.
  struct Taken {
    std::vector<Task> tasks;
    std::vector<int> order;
    std::string plan;
    Error err;
  };
  Taken taken = wf.WithPlan([](bool&, std::string& plan, std::vector<Task>& queue) {
    Taken t{.plan = plan};
    if (queue.empty()) return t;
    auto order = TopoSortTaskIndices(queue);
    if (!order) {
      t.err = order.error();
      return t;
    }
    t.tasks = std::move(queue);
    t.order = std::move(*order);
    queue.clear();
    return t;
  });
  if (taken.err) return {"", std::move(history), taken.err};

  if (taken.tasks.empty()) {
    if (taken.plan.empty()) return {"No Plan no Tasks", std::move(history), Error::New("no plan")};
    // The extraction gave no tasks: the whole plan is one task.
    auto result = RunAgent(wf, ctx, "Execute Plan", taken.plan, "general", out);
    if (!result) return {"", std::move(history), result.error()};
    Record(wf, history, *result);
  } else {
    for (int i : taken.order) {
      if (Error err = ctx->GetContext().Err()) return {"", std::move(history), err};
      const Task& task = taken.tasks[i];
      auto result = RunAgent(wf, ctx, task.description, task.prompt, task.agentType, out);
      if (!result) return {"", std::move(history), result.error()};
      Record(wf, history, *result);
    }
  }

  wf.SetPlanContent("");
  out.Send({.Kind = KindAssistantOutput, .Text = kComplete});
  return {kComplete, std::move(history), {}};
}

}  // namespace mivo::coding
