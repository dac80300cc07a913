// The configured checks (linter, tests) of the settings: each command of a key run in file order,
// without a shell, every output collected, failures counted but never stopping the rest.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/output.h"
#include "core/tool.h"
#include "settings/settings.h"
#include "tools/command_policy.h"

namespace mivo::tools {

// Runs one command line; its output and "command execution failed: <cause>" on failure.
using CheckRunner = ToolResult (*)(const std::shared_ptr<Context>& ctx, const CommandPolicy* policy,
                                   const std::string& line);

struct CheckKind {
  std::string key;           // "linter", "tests"
  std::string not_enabled;   // result when the key is not enabled
  std::string announcement;  // text of the tool-call event
  std::string label;         // label of the tool-call event
  std::string no_commands;   // result when the key lists no commands
  std::string failure;       // "%v" of the failure result
  CheckRunner run;
};

// The checks of run_linter and run_tests.
const CheckKind& LinterKind();
const CheckKind& TestsKind();

// The call line of a check: its label and announcement.
OutputEvent CheckCallLine(const CheckKind& kind);

ToolResult RunChecks(const settings::Tools& checks, const std::shared_ptr<Context>& ctx,
                     OutputChannel& out, const CheckKind& kind, const CommandPolicy* policy);

// Runs the command line split at white space (no shell, no quoting) through the context's
// filesystem (in the policy's sandbox, given one), with the given cancellation context.
ToolResult RunCheckCommand(const CancelCtx& cancel, const std::shared_ptr<Context>& ctx,
                           const std::string& line, const CommandPolicy* policy = nullptr);

}  // namespace mivo::tools
