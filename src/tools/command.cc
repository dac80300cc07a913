#include <fmt/format.h>

#include "core/output_store.h"
#include "tools/args.h"
#include "tools/bodies.h"

namespace mivo::tools {

ToolResult RunCommand(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                      OutputChannel& out) {
  auto [command, ok] = tools::GetString(args, "command");
  if (!ok) return {"", Error::New("run_command: missing command")};
  out.Send(OutputEvent{
      .Kind = KindToolCall, .Text = fmt::format("Executing {}", command), .Name = "BASH"});
  // Git goes through the git tools; only a command that starts with git itself passes.
  if (command.find(" git ") != std::string::npos) {
    return {"", Errorf("git command is prohibited: {}", command)};
  }
  RunResult run = ctx->FS()->Run(ctx->GetContext(), "sh", {"-c", command});
  // The user sees what the command printed, also when it failed.
  std::string shown = run.output;
  if (run.err) shown += (shown.empty() || shown.ends_with('\n') ? "" : "\n") + run.err.Text();
  out.Send(OutputEvent{.Kind = KindToolResult, .Text = std::move(shown)});
  if (run.err) {
    return ToolResult::ModelError(
        fmt::format("{}\noutput:\n{}", run.err, OutputForModel(ctx, run.output)));
  }
  return {OutputForModel(ctx, run.output), {}};
}

}  // namespace mivo::tools
