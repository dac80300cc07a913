// The built-in tools offered to models and the cuts of that list that the agents receive. Each
// call builds fresh definitions; callers may change the returned lists. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/tool.h"
#include "settings/settings.h"
#include "tools/command_policy.h"

namespace mivo::tools {

// The definitions of read_file and of ask_question alone, as DefsWithConfig lists them.
ToolDef ReadFileDef();
ToolDef AskQuestionDef();
// read_file, write_file, edit_file, list_dir, glob, grep, run_command, ask_question, then
// run_linter and run_tests when `checks` enables "linter" and "tests" (they run its commands).
// With a policy, run_command is judged by its rules and it and the checks run as it says.
std::vector<ToolDef> DefsWithConfig(const settings::Tools& checks,
                                    std::shared_ptr<CommandPolicy> policy = nullptr);
// The tools of DefsWithConfig named in `enableToolNames`, in DefsWithConfig's order.
std::vector<ToolDef> OnlyDefs(const std::vector<std::string>& enableToolNames,
                              const settings::Tools& checks,
                              std::shared_ptr<CommandPolicy> policy = nullptr);
// The tools for planning: those that read or ask, and the shell (read_file, list_dir, glob, grep,
// run_command, ask_question), minus `disableToolNames`, in DefsWithConfig's order.
std::vector<ToolDef> PlanDefs(const std::vector<std::string>& disableToolNames,
                              std::shared_ptr<CommandPolicy> policy = nullptr);
// The tools that only read (read_file, list_dir, glob, grep), in DefsWithConfig's order: what the
// agents that search on their own receive.
std::vector<ToolDef> ReadOnlyDefs();

}  // namespace mivo::tools
