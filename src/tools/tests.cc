/*
 * Supplies what is particular to running tests, namely the texts, the settings key and the way one
 * command line is run, to the check runner shared through RunChecks. RunChecks gets the runner as
 * a function pointer in the CheckKind.
 */
#include <chrono>

#include "tools/bodies.h"
#include "tools/checks.h"

namespace mivo::tools {

namespace {

// A hanging test must not hold the agent forever.
constexpr std::chrono::seconds kTestCommandTimeout{300};

ToolResult runTestCommand(const std::shared_ptr<Context>& ctx, const CommandPolicy* policy,
                          const std::string& line) {
  // The time limit is derived from the call's own context and is set anew for each command line,
  // so several commands together may take longer than 300 seconds.
  return RunCheckCommand(ctx->GetContext().WithTimeout(kTestCommandTimeout), ctx, line, policy);
}

}  // namespace

const CheckKind& TestsKind() {
  static const CheckKind kTests{
      .key = "tests",
      .not_enabled = "Tests tool is not enabled in configuration",
      .announcement = "Running configured tests",
      .label = "run_tests",
      .no_commands = "No test commands configured",
      .failure = "tests failed",
      .run = runTestCommand,
  };
  return kTests;
}

ToolResult RunTests(const settings::Tools& checks, const std::shared_ptr<Context>& ctx,
                    const nlohmann::json&, OutputChannel& out, const CommandPolicy* policy) {
  return RunChecks(checks, ctx, out, TestsKind(), policy);
}

ToolResult RunTests(const settings::Tools& checks, const std::shared_ptr<Context>& ctx,
                    const nlohmann::json& args, OutputChannel& out) {
  // Callers without a command policy come through here, and the null pointer travels on to the
  // runner.
  return RunTests(checks, ctx, args, out, nullptr);
}

}  // namespace mivo::tools
