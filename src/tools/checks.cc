/*
 * Runs the configured check commands and folds their outcomes into one tool result. RunChecks asks
 * the settings about the kind's key, sends the call line, then passes each command to the kind's
 * runner and collects the output under the command's name; the failure count decides between a
 * plain result and a model error. RunCheckCommand runs one line, through the policy if there is
 * one.
 */
#include "tools/checks.h"

#include <fmt/format.h>

#include <vector>

#include "core/strings.h"

namespace mivo::tools {

ToolResult RunCheckCommand(const CancelCtx& cancel, const std::shared_ptr<Context>& ctx,
                           const std::string& line, const CommandPolicy* policy) {
  std::vector<std::string_view> words = Fields(line);
  // Keeps words.front() below from being called on an empty list.
  if (words.empty()) return {"", Error::New("empty command")};
  std::string program(words.front());
  std::vector<std::string> args(words.begin() + 1, words.end());
  RunResult run =
      policy ? policy->Run(*ctx, cancel, program, args) : ctx->FS()->Run(cancel, program, args);
  if (run.err) return {std::move(run.output), Errorf("command execution failed: {}", run.err)};
  return {std::move(run.output), {}};
}

OutputEvent CheckCallLine(const CheckKind& kind) {
  return OutputEvent{.Kind = KindToolCall, .Text = kind.announcement, .Name = kind.label};
}

ToolResult RunChecks(const settings::Tools& checks, const std::shared_ptr<Context>& ctx,
                     OutputChannel& out, const CheckKind& kind, const CommandPolicy* policy) {
  // A key that is not enabled returns before the event is sent, so nothing is shown; an enabled
  // key without commands is announced first.
  if (!checks.IsEnabled(kind.key)) return {kind.not_enabled, {}};
  out.Send(CheckCallLine(kind));
  std::vector<settings::CheckCommand> commands = checks.Commands(kind.key);
  if (commands.empty()) return {kind.no_commands, {}};
  std::string collected;
  int failures = 0;
  for (const settings::CheckCommand& c : commands) {
    ToolResult r = kind.run(ctx, policy, c.Command);
    if (r.err) {
      collected += fmt::format("Command {} failed: {}\n", c.Name, r.text);
      // The hint needs both a command that really ran in the sandbox and output that looks like a
      // refusal.
      if (policy && policy->Sandboxed(*ctx) && LooksLikeSandboxRefusal(r.text)) {
        collected +=
            fmt::format("(The sandbox ({}) may have caused this failure.)\n", policy->Describe());
      }
      ++failures;
    } else {
      collected += fmt::format("Command {}:\n{}\n", c.Name, r.text);
    }
  }
  collected = std::string(TrimSpace(collected));
  if (failures == 0) return {collected, {}};
  return ToolResult::ModelError(fmt::format("{}\noutput:\n{}", kind.failure, collected));
}

}  // namespace mivo::tools
