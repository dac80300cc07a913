/*
 * Describes linters to the shared check runner: a CheckKind carries the configuration key, the
 * messages and the callback that runs one command line, and RunChecks gets it along with the
 * configured checks.
 */
#include "tools/bodies.h"
#include "tools/checks.h"

namespace mivo::tools {

const Error ErrLinterError = Error::New("Linter Error");

namespace {

// Linters run until they finish or the user cancels.
ToolResult runLinterCommand(const std::shared_ptr<Context>& ctx, const CommandPolicy* policy,
                            const std::string& line) {
  return RunCheckCommand(ctx->GetContext(), ctx, line, policy);
}

}  // namespace

const CheckKind& LinterKind() {
  // Built on the first call and kept until exit, so the returned reference stays valid;
  // ErrLinterError must be constructed before that call.
  static const CheckKind kLinter{
      .key = "linter",
      .not_enabled = "Linter tool is not enabled in configuration",
      .announcement = "Running configured Linters",
      .label = "Linter",
      .no_commands = "No linter commands configured",
      .failure = ErrLinterError.Text(),
      .run = runLinterCommand,
  };
  return kLinter;
}

// The JSON arguments are ignored: what runs depends on the configured checks, not on the call.
ToolResult Linter(const settings::Tools& checks, const std::shared_ptr<Context>& ctx,
                  const nlohmann::json&, OutputChannel& out, const CommandPolicy* policy) {
  return RunChecks(checks, ctx, out, LinterKind(), policy);
}

ToolResult Linter(const settings::Tools& checks, const std::shared_ptr<Context>& ctx,
                  const nlohmann::json& args, OutputChannel& out) {
  return Linter(checks, ctx, args, out, nullptr);
}

}  // namespace mivo::tools
