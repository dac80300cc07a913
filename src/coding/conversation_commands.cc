/*
 * Clears, compacts and describes the conversation, leaves plan mode, and names the server and
 * model in use. Clearing and compacting replace the workflow's history and then save it with sync
 * set. They rely on the run lock that Command takes for them, since a running request would write
 * its own history over theirs; the status is read without that lock.
 */
#include "coding/conversation_commands.h"

#include <fmt/format.h>

#include "agent/compact.h"
#include "ai/get_backend.h"
#include "coding/coordinator.h"
#include "core/redact_url.h"
#include "core/strings.h"

namespace mivo::coding {
namespace {

// A rough count for a history that has not been sent yet: about four characters a token.
int64_t EstimateTokens(const std::vector<Message>& history) {
  // Counts the bytes of the message text only: 4000 bytes make 1000 tokens, and text outside ASCII
  // weighs more for each character.
  size_t chars = 0;
  for (const Message& m : history) chars += m.Content.size();
  return static_cast<int64_t>(chars / 4);
}

const char* OnOff(bool on) { return on ? "on" : "off"; }
const char* Asked(bool allowed) { return allowed ? "run without asking" : "ask first"; }

}  // namespace

std::string ServerAndModel(const MivoAgentWorkflow& wf) {
  const settings::Models& models = wf.Settings().models;
  // The settings can override the workflow's model, so the name shown is the one ChooseBackend
  // settles on.
  ai::BackendChoice choice = ai::ChooseBackend(models, wf.Model());
  std::string server;
  if (choice.kind == "ollama") {
    // A host address may contain a password, so it goes through RedactURL before it is shown.
    server = "Ollama at " + RedactURL(std::string(TrimSpace(*models.ollama_host)));
  } else {
    std::string url(TrimSpace(*models.openai_base_url));
    server = url.empty() ? "OpenAI" : "OpenAI-compatible server at " + RedactURL(url);
  }
  return server + " · " + choice.model;
}

std::string MivoAgentWorkflow::Welcome() { return ServerAndModel(*this); }

std::string MivoAgentWorkflow::CurrentModel() {
  return ai::ChooseBackend(Settings().models, Model()).model;
}

int64_t MivoAgentWorkflow::ContextWindow() { return ContextBudget(); }

std::expected<std::string, Error> ClearConversation(CommandCall& call) {
  call.wf.SetHistory({});
  SaveConversation(call.wf, {}, call.out, true);
  return "New conversation: the model no longer sees the requests above.";
}

std::expected<std::string, Error> CompactConversation(CommandCall& call) {
  MivoAgentWorkflow& wf = call.wf;
  std::vector<Message> history = wf.History();
  auto backend = wf.GetBackend(wf.Model());
  if (!backend) return std::unexpected(Wrap(backend.error(), "compact"));
  agent::Agent summarizer{.Name = "compact", .Backend = *backend};
  // Compaction starts once the prompt fills 80 % of the budget: a full one asks for it now.
  ai::Stats full;
  // One token used of a budget of 1, the last argument below, is 100 %, which is over the
  // threshold whatever the real size.
  full.PromptTokens = 1;
  agent::CompactionResult r = agent::MaybeAutocompactWithBudget(call.ctx->GetContext(), summarizer,
                                                                history, {}, full, call.out, 1);
  if (!r.compacted) return "Nothing to compact: the conversation is as short as it gets";
  wf.SetHistory(r.history);
  SaveConversation(wf, r.history, call.out, true);
  // The new history is one summary plus the kept messages. If 20 messages become 6, then 5 stayed
  // and 20 - 5 = 15 went into the summary.
  return fmt::format("Compacted: {} messages became a summary; the latest {} stay as they were",
                     history.size() - (r.history.size() - 1), r.history.size() - 1);
}

std::expected<std::string, Error> ShowStatus(CommandCall& call) {
  MivoAgentWorkflow& wf = call.wf;
  int64_t budget = wf.ContextBudget();
  int64_t used = EstimateTokens(wf.History());
  std::string text = "```\n";
  text += fmt::format("{:<12} {}\n", "server", ServerAndModel(wf));
  // The estimate can exceed the budget: 1200 used of 1000 shows 0 left, not -200.
  text += fmt::format("{:<12} about {} tokens used, {} left of {}\n", "context", used,
                      std::max<int64_t>(budget - used, 0), budget);
  text += fmt::format("{:<12} {}\n", "session", wf.SessionID());
  text += fmt::format("{:<12} edits {}, shell commands {}, plan mode {}\n", "permissions",
                      Asked(wf.AllowEdits()), Asked(wf.AllowShell()), OnOff(wf.PlanMode()));
  if (wf.CommandPolicy())
    text += fmt::format("{:<12} {}\n", "sandbox", wf.CommandPolicy()->Describe());
  return text + "```";
}

std::expected<std::string, Error> LeavePlanMode(CommandCall& call) {
  if (!call.wf.PlanMode()) return "Plan mode is not on";
  call.wf.SetPlanMode(false);
  // The reminder that "/plan" added is still in the history, so a later message has to tell the
  // model that it no longer holds.
  call.wf.AppendHistory({.Role = "user",
                         .Content =
                             "<system-reminder>\nPlan mode is off: the user left it without "
                             "a plan. Work on requests directly again.\n</system-reminder>"});
  return "Plan mode off";
}

}  // namespace mivo::coding
