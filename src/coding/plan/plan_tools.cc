/*
 * Builds the tool definitions by which the model enters and leaves plan mode and reads or changes
 * the plan and its tasks. Apart from the agent tool, each definition wraps a small function that
 * receives the MivoAgentWorkflow, which holds the plan text, the task list and the mode, so the
 * tools share state only through it. A switch of mode is stored in the workflow first and then
 * reported as a fatal result carrying an interrupt error. PlanDefs reads the mode when it is
 * called, so a list taken before a switch still reflects the old mode.
 */
#include "coding/plan/plan_tools.h"

#include <algorithm>

#include "agent/agent.h"
#include "coding/plan/plan_parse.h"
#include "coding/plan/plan_prompts.h"
#include "coding/plan/taskdeps.h"
#include "coding/subagent.h"
#include "core/strings.h"
#include "tools/args.h"
#include "tools/string_edit.h"

namespace mivo::coding {

// Both constants have external linkage only because the included header declares them extern; a
// namespace-scope const is otherwise private to its source file.
const Error InteruptEnterPlan = Error::New("enter plan");
const Error InteruptExecutePlan = Error::New("execute plan");

namespace {

using Body = std::function<ToolResult(MivoAgentWorkflow&, const std::shared_ptr<Context>&,
                                      const nlohmann::json&, OutputChannel&)>;

// A tool given `label` and `line` shows that call line before its body runs.
ToolDef Define(MivoAgentWorkflow& wf, ToolEffect effect, std::string name, std::string description,
               std::optional<JSONSchema> parameters, Body body, std::string label = "",
               std::string line = "") {
  ToolDef def(effect);
  def.Function.Name = std::move(name);
  def.Function.Description = std::move(description);
  def.Function.Parameters = std::move(parameters);
  // Without a label Announce stays empty, which Execute checks before sending. plan_enter and
  // plan_exit rely on this, as they send output of their own.
  if (!label.empty()) {
    def.Announce = [label = std::move(label), line = std::move(line)](const nlohmann::json&) {
      return OutputEvent{.Kind = KindToolCall, .Text = line, .Name = label};
    };
  }
  // The workflow is captured by reference, so it must outlive every definition made here. The body
  // and a copy of Announce are owned by the closure and survive moves of the definition.
  def.Execute = [&wf, body = std::move(body), announce = def.Announce](
                    const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                    OutputChannel& out) {
    if (announce) out.Send(announce(args));
    return body(wf, ctx, args, out);
  };
  return def;
}

// The mode is set before the result is returned, so whoever handles InteruptEnterPlan and then
// asks PlanDefs for tools already gets the planning set.
ToolResult PlanEnter(MivoAgentWorkflow& wf, const std::shared_ptr<Context>&, const nlohmann::json&,
                     OutputChannel& out) {
  out.Send({.Kind = KindAssistantOutput, .Text = "\nPlan mode entered\n\n"});
  wf.SetPlanMode(true);
  return ToolResult::Fatal(kPlanReminder, InteruptEnterPlan);
}

// Plan mode ends only on a yes. A failure to derive tasks, a cancelled question or a free-text
// answer returns earlier and leaves the mode on, so the model can go on editing the plan.
ToolResult PlanExit(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                    const nlohmann::json&, OutputChannel& out) {
  // The tasks must exist before the output below, which shows them with the plan so that the user
  // decides on both.
  if (Error err = EnsureTasksFromPlan(wf, ctx, out)) return {"", err};
  out.Send({.Kind = KindAssistantOutput,
            .Text = AssemblePlan(wf.PlanContent()) + "\n\n" + AssembleTasks(wf.Tasks())});
  OutputEvent question = NewYesNoQuestion(kPlanExitQuestion);
  // Keep the handle to the answer queue before the question is moved into the channel; afterwards
  // question.Answer can no longer be relied on.
  auto answer_queue = question.Answer;
  out.Send(std::move(question));
  // Blocks until an answer arrives or the wait ends without one; the latter is an ordinary
  // "cancelled" result, not an error.
  auto answer = answer_queue->Receive(ctx->GetContext());
  if (!answer) return {"cancelled", {}};
  out.Send({.Kind = KindUserInput, .Text = *answer});
  std::string lowered = AsciiLower(*answer);
  // The whole answer must match, in any ASCII case: "YES" and "y" agree, while "yes, but rename
  // it" is a follow-up and goes back to the model as text.
  if (lowered == "yes" || lowered == "y") {
    out.Send({.Kind = KindDebug, .Text = "Executing Plan"});
    wf.SetPlanMode(false);
    return ToolResult::Fatal(kBuildSwitch, InteruptExecutePlan);
  }
  return {"User answered: " + *answer, {}};
}

ToolResult PlanWrite(MivoAgentWorkflow& wf, const std::shared_ptr<Context>&,
                     const nlohmann::json& args, OutputChannel& out) {
  auto [content, ok] = tools::GetString(args, "content");
  // A missing argument is an error and keeps the stored plan, whereas an empty string that is
  // present replaces the plan with nothing.
  if (!ok) return {"", Error::New("plan_write: missing content")};
  wf.SetPlanContent(std::move(content));
  return {"ok", {}};
}

ToolResult PlanEdit(MivoAgentWorkflow& wf, const std::shared_ptr<Context>&,
                    const nlohmann::json& args, OutputChannel& out) {
  auto [old_string, has_old] = tools::GetString(args, "oldString");
  if (!has_old) return {"", Error::New("edit_file: missing oldString")};
  auto [new_string, has_new] = tools::GetString(args, "newString");
  if (!has_new) return {"", Error::New("edit_file: missing newString")};
  // All arguments are read before WithPlan is entered, so a missing one returns without touching
  // the plan.
  bool replace_all = tools::GetBool(args, "replaceAll");
  // Held from counting the occurrences to storing the result.
  return wf.WithPlan([&](bool&, std::string& plan, std::vector<Task>&) -> ToolResult {
    tools::StringEdit edit =
        tools::ApplyStringEdit(plan, old_string, new_string, replace_all, "plan_write");
    // On a refusal the plan is left as it was and the reason goes to the model; the edited text is
    // stored only after this check.
    if (!edit.refusal.empty()) return ToolResult::ModelError(edit.refusal);
    plan = std::move(edit.content);
    return {"ok", {}};
  });
}

ToolResult PlanRead(MivoAgentWorkflow& wf, const std::shared_ptr<Context>&, const nlohmann::json&,
                    OutputChannel&) {
  return {AssemblePlan(wf.PlanContent()), {}};
}

ToolResult TasksRead(MivoAgentWorkflow& wf, const std::shared_ptr<Context>&, const nlohmann::json&,
                     OutputChannel&) {
  return {AssembleTasks(wf.Tasks()), {}};
}

}  // namespace

std::string AssemblePlan(const std::string& plan) { return "\nCurrent Plan:\n\n" + plan + "\n\n"; }

// Numbers are zero-based list positions, the same ones that dependsOn holds. Dependencies are
// printed by description: if task 1 has dependsOn {0} and task 0 is "Add parser", its entry reads
// "Depends on: Add parser".
std::string AssembleTasks(const std::vector<Task>& tasks) {
  std::string out = "\nCurrent Tasks:\n\n";
  for (size_t i = 0; i < tasks.size(); ++i) {
    out += fmt::format("Task {}: {}\n\n", i, tasks[i].description);
    if (!tasks[i].dependsOn.empty()) {
      out += fmt::format("Depends on: {}\n\n", FormatDependsOnSummaries(tasks, tasks[i].dependsOn));
    }
    out += tasks[i].prompt + "\n\n";
  }
  return out;
}

namespace {

// When the coordinator is offered a plan tool: whether it belongs to planning, to the work outside
// it, or to both.
enum class PlanToolMode { kBuilding, kPlanning, kAlways };

// Pairs a definition with its mode so that the filter can decide on a tool before its definition
// is moved out.
struct PlanTool {
  ToolDef def;
  PlanToolMode offered;
};

// Compares two booleans, so a tool for one mode is offered when both agree. With plan_mode false,
// kBuilding gives false == false and is offered; kPlanning gives true == false and is not.
bool OfferedInMode(PlanToolMode offered, bool plan_mode) {
  return offered == PlanToolMode::kAlways || (offered == PlanToolMode::kPlanning) == plan_mode;
}

// Makes new definitions on each call, which lets the callers below move them out. The order of the
// push_back calls is the order both callers return.
std::vector<PlanTool> PlanTools(MivoAgentWorkflow& wf) {
  constexpr auto kSteers = ToolEffect::kSteersWorkflow;
  std::vector<PlanTool> tools;
  // Delegated work changes things: a plan is made without it.
  tools.push_back({AgentToolDef(wf), PlanToolMode::kBuilding});
  tools.push_back({Define(wf, kSteers, "plan_enter", kPlanEnterDesc, {}, PlanEnter),  //
                   PlanToolMode::kBuilding});
  tools.push_back({Define(wf, kSteers, "plan_exit", kPlanExitDesc, {}, PlanExit),  //
                   PlanToolMode::kPlanning});
  tools.push_back(
      {Define(wf, kSteers, "plan_edit", kPlanEditDesc,
              JSONSchema{.Required = {"oldString", "newString"},
                         .Properties = {{"oldString", {"string", "Exact string to replace"}},
                                        {"newString", {"string", "New string to replace with"}},
                                        {"replaceAll",
                                         {"boolean",
                                          "Replace all occurrences of oldString in the file"}}}},
              PlanEdit, "Edit", "Updating plan"),
       PlanToolMode::kPlanning});
  tools.push_back({Define(wf, kSteers, "plan_write", kPlanWriteDesc,
                          JSONSchema{.Required = {"content"},
                                     .Properties = {{"content", {"string", "Content to write"}}}},
                          PlanWrite, "Write", "Writing plan"),
                   PlanToolMode::kPlanning});
  tools.push_back({Define(wf, ToolEffect::kReadOnly, "plan_read", kPlanReadDesc, {}, PlanRead,
                          "Read", "Reading plan"),
                   PlanToolMode::kAlways});
  // The queue is built when planning ends; while planning there is none to read.
  tools.push_back({Define(wf, ToolEffect::kReadOnly, "tasks_read",
                          "Read all tasks from the execution queue (filled automatically when "
                          "exiting plan mode or running execution).",
                          {}, TasksRead, "Tasks Read", "Reading tasks"),
                   PlanToolMode::kBuilding});
  return tools;
}

}  // namespace

std::vector<ToolDef> AllPlanDefs(MivoAgentWorkflow& wf) {
  std::vector<ToolDef> defs;
  for (PlanTool& t : PlanTools(wf)) defs.push_back(std::move(t.def));
  return defs;
}

// An explicit list overrides the mode: plan_exit is returned when named, even outside plan mode.
// An empty list that is present selects nothing, unlike nullopt, which selects by mode. Unknown
// names are ignored and a repeated name yields one definition, because the loop runs over the
// tools and not over the names.
std::vector<ToolDef> PlanDefs(MivoAgentWorkflow& wf,
                              const std::optional<std::vector<std::string>>& names) {
  // Read once, so that one mode decides for the whole list even if it is switched meanwhile.
  const bool plan_mode = wf.PlanMode();
  std::vector<ToolDef> defs;
  for (PlanTool& t : PlanTools(wf)) {
    bool wanted = names
                      ? std::find(names->begin(), names->end(), t.def.Function.Name) != names->end()
                      : OfferedInMode(t.offered, plan_mode);
    if (wanted) defs.push_back(std::move(t.def));
  }
  return defs;
}

}  // namespace mivo::coding
