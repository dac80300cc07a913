#include "coding/plan/plan_parse.h"

#include <utility>

#include "agent/agent.h"
#include "core/log.h"
#include "core/strings.h"

namespace mivo::coding {

Error EnsureTasksFromPlan(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                          OutputChannel& out) {
  auto [queued, plan] = wf.WithPlan([](bool&, std::string& plan, std::vector<Task>& tasks) {
    return std::pair{!tasks.empty(), plan};
  });
  if (queued || TrimSpace(plan).empty()) return {};

  auto backend = wf.GetBackend(wf.Model());
  if (!backend) return Errorf("plan_parse: {}", backend.error());
  agent::Agent parser =
      agent::New("plan-parse", *backend, kPlanParseSystemPrompt, {}, false, ctx, 1);
  parser.MaxContextTokens = *wf.Settings().agent.max_context_tokens;
  agent::RunResult run = agent::RunWithHistory(
      ctx, parser, {}, "Extract execution tasks from this plan markdown:\n\n" + plan, out);
  if (Is(run.err, agent::InteruptMaxRetries)) {
    // The model called tools it does not have until its one turn was spent. That is this step's
    // failure, not the caller's: the interruption must not restart the agent that asked.
    return Error::New("plan_parse: model: " + run.err.Text());
  }
  if (run.err) return Errorf("plan_parse: model: {}", run.err);
  auto raw = ExtractJSONArray(run.text);
  if (!raw) return Errorf("plan_parse: {}", raw.error());
  auto tasks = ParsePlanTasksJSON(*raw);
  if (!tasks) return Errorf("plan_parse: {}", tasks.error());
  if (tasks->empty()) return {};

  // The model call ran without the lock: store the list only if nobody filled the queue and the
  // plan it was made from is still the plan.
  bool stored = wf.WithPlan([&](bool&, std::string& current, std::vector<Task>& queue) {
    if (!queue.empty() || current != plan) return false;
    queue = std::move(*tasks);
    return true;
  });
  if (!stored) Logf("plan_parse: dropped an extracted task list: the queue or plan changed");
  return {};
}

}  // namespace mivo::coding
