// Slash commands of the coding workflow and their completion, and the reminders that tell the
// model which filesystem it works on after a switch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "mivoagent/workflow.h"

namespace mivo::mivoagent {

extern const std::vector<std::string> slashCommands;    // always offered
extern const std::vector<std::string> generalCommands;  // outside plan mode
extern const std::vector<std::string> planCommands;     // in plan mode

// The commands of slashCommands that begin with `before`.
std::vector<std::string> CommandSuggestions(const std::string& before);

// The reminder naming the context's filesystem (local or SSH); "" for any other.
std::string FsReminderBody(const std::shared_ptr<Context>& ctx);
void AppendFSReminderHistory(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx);

}  // namespace mivo::mivoagent
