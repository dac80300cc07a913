#include <fmt/format.h>

#include "core/output_store.h"
#include "core/strings.h"
#include "tools/args.h"
#include "tools/bodies.h"
#include "tools/call_lines.h"

namespace mivo::tools {

namespace {

// Asks whether a command that failed in the sandbox may run outside it, this once.
bool UserLetsRunOutside(const std::shared_ptr<Context>& ctx, const std::string& command,
                        const CommandPolicy& policy, OutputChannel& out) {
  // Only its own answers: a request typed meanwhile is queued, never taken for a yes.
  OutputEvent question = NewYesNoQuestion(
      fmt::format("`{}` failed in the sandbox ({}), which may be why. Run it outside the sandbox "
                  "this once?",
                  command, policy.Describe()));
  std::shared_ptr<AnswerQueue> answer = question.Answer;
  out.Send(std::move(question));
  auto reply = answer->Receive(ctx->GetContext());
  if (!reply) return false;
  std::string lowered = AsciiLower(*reply);
  return lowered == "yes" || lowered == "y";
}

}  // namespace

ToolResult RunCommand(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                      OutputChannel& out, const CommandPolicy* policy) {
  auto [command, ok] = tools::GetString(args, "command");
  if (!ok) return {"", Error::New("run_command: missing command")};
  out.Send(CommandCallLine(args));
  // Git goes through the git tools; only a command that starts with git itself passes.
  if (command.find(" git ") != std::string::npos) {
    return {"", Errorf("git command is prohibited: {}", command)};
  }
  const std::vector<std::string> shell_args = {"-c", command};
  RunResult run = policy ? policy->Run(*ctx, ctx->GetContext(), "sh", shell_args)
                         : ctx->FS()->Run(ctx->GetContext(), "sh", shell_args);
  std::string note;
  if (run.err && policy && policy->Sandboxed(*ctx) && !ctx->GetContext().Done() &&
      LooksLikeSandboxRefusal(run.output)) {
    if (UserLetsRunOutside(ctx, command, *policy, out)) {
      run = policy->Run(*ctx, ctx->GetContext(), "sh", shell_args, /*outside=*/true);
    } else {
      note = fmt::format(
          "\nThe sandbox ({}) may have caused this failure: commands may write only in the "
          "project and the temporary directory, and reach the network only when it is allowed. "
          "The user did not let it run outside the sandbox.",
          policy->Describe());
    }
  }
  // The user sees what the command printed, also when it failed.
  std::string shown = run.output;
  if (run.err) shown += (shown.empty() || shown.ends_with('\n') ? "" : "\n") + run.err.Text();
  out.Send(OutputEvent{.Kind = KindToolResult, .Text = std::move(shown)});
  if (run.err) {
    return ToolResult::ModelError(
        fmt::format("{}\noutput:\n{}{}", run.err, OutputForModel(ctx, run.output), note));
  }
  return {OutputForModel(ctx, run.output), {}};
}

ToolResult RunCommand(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                      OutputChannel& out) {
  return RunCommand(ctx, args, out, nullptr);
}

}  // namespace mivo::tools
