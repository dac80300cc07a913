/*
 * Decides whether a write may go ahead, and asks the user when the rule demands a yes. An empty
 * optional means go on; a filled one is the result to return in place of writing. The question is
 * sent on the output channel, and the call then blocks on the question's answer queue.
 */
#include "tools/write_guard.h"

#include <fmt/format.h>

#include "core/path_rules.h"
#include "core/strings.h"

namespace mivo::tools {

std::optional<ToolResult> GuardWrite(const std::shared_ptr<Context>& ctx, const std::string& tool,
                                     const std::string& resolved, OutputChannel& out) {
  WriteDecision decision = CheckWrite(ctx, resolved);
  switch (decision.rule) {
    case WriteRule::kWrite:
      return std::nullopt;
    case WriteRule::kRefuse:
      return ToolResult::ModelError(
          fmt::format("path '{}' is {}, which no tool may write; nothing was written", resolved,
                      decision.reason));
    case WriteRule::kAsk:
      break;
  }
  if (ctx->GetPermission(tool, ToolEffect::kWritesFiles) != Permission::kAllow) {
    return std::nullopt;  // the user was asked before the tool ran
  }
  // The screen shows the answers it takes under it; a blank line is none of them.
  OutputEvent question = NewYesNoQuestion(
      fmt::format("Allow tool '{}' to write '{}' ({})?", tool, resolved, decision.reason));
  // The queue pointer is copied out first, because the event is moved into Send on the next line.
  std::shared_ptr<AnswerQueue> answer = question.Answer;
  out.Send(std::move(question));
  auto reply = answer->Receive(ctx->GetContext());
  // No reply means that the wait ended without an answer, which counts as a cancelled tool and not
  // as a no.
  if (!reply) return ToolResult::ModelError(fmt::format("tool '{}' execution cancelled", tool));
  std::string lowered = AsciiLower(TrimSpace(*reply));
  // " Yes " and "Y" pass; an empty line or other text refuses.
  if (lowered == "yes" || lowered == "y") return std::nullopt;
  return ToolResult::ModelError(
      fmt::format("path '{}' is {}, so writing it needs the user's yes; nothing was written. The "
                  "answer was: {}",
                  resolved, decision.reason, *reply));
}

}  // namespace mivo::tools
