/*
 * Runs a user's request from preparation to saved conversation. Run readies the index, the context
 * window, the MCP servers and the approvals, waits for the run lock, and calls RunCoordinator
 * between the opening and closing of a checkpoint. RunCoordinator runs the agent in passes:
 * entering plan mode or using up the turns leads to another pass, other results end the request.
 * The workflow's history carries the conversation from one pass to the next, and SaveConversation
 * writes it to the session log along the way.
 */
#include "coding/coordinator.h"

#include "coding/git/git_tools.h"
#include "coding/knowledge_tool.h"
#include "coding/mcp_tools.h"
#include "coding/plan/plan_execute.h"
#include "coding/plan/plan_tools.h"
#include "coding/project_context.h"
#include "coding/project_instructions.h"
#include "core/run_failure.h"
#include "coding/undo_commands.h"
#include "knowledge/knowledge_db.h"
#include "session/session_log.h"
#include "tools/defs.h"

namespace mivo::coding {

namespace {

// While planning the coordinator changes nothing: it reads, asks and works on the plan.
bool OfferedWhilePlanning(ToolEffect effect) {
  // Lists what is allowed, so a tool with a new kind of effect is withheld while planning until it
  // is added here.
  return effect == ToolEffect::kReadOnly || effect == ToolEffect::kAsksUser ||
         effect == ToolEffect::kSteersWorkflow;
}

}  // namespace

std::vector<ToolDef> CoordinatorToolDef(MivoAgentWorkflow& wf,
                                        const std::shared_ptr<Context>& ctx) {
  const bool plan_mode = wf.PlanMode();
  std::vector<ToolDef> defs;
  defs.push_back(SearchDocumentationToolDef(wf));
  defs.push_back(tools::ReadFileDef());
  defs.push_back(tools::AskQuestionDef());
  for (ToolDef& d : PlanDefs(wf)) defs.push_back(std::move(d));
  defs.push_back(GitAddToolDef(wf));
  defs.push_back(GitCommitToolDef(wf));
  for (ToolDef& d : McpToolDefs(wf, ctx)) defs.push_back(std::move(d));
  if (plan_mode) {
    // Filtering comes last so that it also covers the tools of MCP servers.
    std::erase_if(defs, [](const ToolDef& d) { return !OfferedWhilePlanning(d.Effect); });
  }
  return defs;
}

void SaveConversation(MivoAgentWorkflow& wf, const std::vector<Message>& history,
                      OutputChannel& out, bool sync) {
  std::shared_ptr<session::SessionLog> log = wf.Sessions();
  if (!log) return;
  // The state is saved even if the log reported a problem, and the first of two warnings is the
  // one shown. A failed save does not fail the request.
  Error warning = sync ? log->Sync(history) : log->Record(history);
  // After the messages: the state record needs the file, which the first message makes.
  if (Error state_warning = wf.SaveSessionState(); !warning) warning = state_warning;
  if (warning) out.Send({.Kind = KindError, .Text = warning.Text()});
}

agent::RunResult RunCoordinator(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                                const std::string& user_input, OutputChannel& out,
                                std::vector<Message> history) {
  // Stored before the backend is looked up, so the conversation is kept even when there is no
  // backend and the result has an empty history.
  wf.SetHistory(std::move(history));
  out.Send({.Kind = KindDebug, .Text = "Running coordinator"});
  auto backend = wf.GetBackend(wf.Model());
  if (!backend) return {"", {}, backend.error()};
  std::string input = user_input;
  int64_t budget = kCoordinatorFirstPassTurns;
  // A limit of zero or less means the default.
  const int max_passes = wf.MaxPasses() > 0 ? wf.MaxPasses() : kCoordinatorMaxPasses;
  for (int pass = 1;; ++pass) {
    // With a limit of 3, passes 1 to 3 run and the fourth stops here, before asking the model.
    if (pass > max_passes) {
      // A model that never stops calling tools would otherwise go on for ever.
      return {"", wf.History(),
              MarkFailure(Errorf("the coordinator stopped after {} passes without finishing the "
                                 "request",
                                 max_passes),
                          ErrMaxPasses)};
    }
    auto refresh_tools =
        McpToolRefresh(wf, ctx, [&wf, ctx] { return CoordinatorToolDef(wf, ctx); });
    // Built anew for each pass, so that a plan mode entered in the last one shows in the tools of
    // the next.
    agent::Agent coordinator =
        agent::New("coordinator", *backend,
                   GetMivoPrompt() + ProjectInstructionsSection(ctx, wf.Settings().paths),
                   CoordinatorToolDef(wf, ctx), true, ctx, budget);
    coordinator.MaxContextTokens = wf.ContextBudget();
    coordinator.RefreshTools = std::move(refresh_tools);
    coordinator.OnHistory = [&wf, &out](const std::vector<Message>& h) {
      SaveConversation(wf, h, out, false);
    };
    agent::RunResult r = agent::RunWithHistory(ctx, coordinator, wf.History(), input, out);
    // The outcome of the plan becomes the outcome of the request; no further pass follows.
    if (Is(r.err, InteruptExecutePlan)) return PlanExecute(wf, ctx, r.history, out);
    if (Is(r.err, InteruptEnterPlan)) {
      wf.SetHistory(std::move(r.history));
    } else if (Is(r.err, agent::InteruptMaxRetries)) {
      // The text of the pass goes into the history as the assistant's, so the next pass can build
      // on it.
      r.history.push_back({.Role = "assistant", .Content = r.text});
      wf.SetHistory(std::move(r.history));
      out.Send({.Kind = KindDebug, .Text = r.text});
    } else {
      return r;
    }
    // The history kept from the last pass already holds the request; sending it again would ask
    // twice.
    input.clear();
    budget = kCoordinatorLaterPassTurns;
  }
}

RunOutcome MivoAgentWorkflow::Run(const std::shared_ptr<Context>& ctx,
                                  const std::string& user_input, OutputChannel& out,
                                  const std::vector<Message>& history) {
  if (kdb_) {
    // A failed index ends the request before the lock is taken or the history touched.
    if (Error err = kdb_->Index(ctx->GetContext())) return {"", {}, err};
  }
  SetSessionID(SessionIDFromContext(ctx->GetContext()));
  LearnContextWindow(ctx->GetContext());
  PrepareMcpServers(*this, ctx, out);
  AutoApprove(*this, ctx);
  RunLock run(*this, ctx->GetContext());
  // Not held means that the wait was cancelled; the conversation is unchanged.
  if (!run.held()) return {"", {}, ctx->GetContext().Err()};
  // The conversation is read under the run lock: a request that waited for the lock must start
  // from what the request before it left, not from a copy taken before it waited.
  std::vector<Message> start = history.empty() ? History() : history;
  // The length before the request marks where it begins in the conversation.
  BeginCheckpoint(*this, ctx, user_input, start.size());
  agent::RunResult r = RunCoordinator(*this, ctx, AttachMcpResources(*this, ctx, user_input, out),
                                      out, std::move(start));
  EndCheckpoint(*this, ctx, out);
  // A request that was stopped or failed keeps the turns that were complete, its own line
  // included, so that "go on" continues from them.
  if (!r.history.empty()) SetHistory(r.history);
  // Saves the workflow's history, because r.history may be empty after a failure.
  SaveConversation(*this, History(), out, true);
  return {r.text, r.history, r.err};
}

std::string MivoAgentWorkflow::GetStatus() {
  // The qualifier picks the free function over this member of the same name.
  std::string status = coding::GetStatus(*this);
  if (kdb_) {
    std::string progress = kdb_->Progress();
    if (!progress.empty()) status += "  " + progress;
  }
  return status;
}

}  // namespace mivo::coding
