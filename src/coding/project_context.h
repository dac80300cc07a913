// Project context of the coding workflow: the coordinator's system prompt, the permission switches
// and how they reach an execution context, the status line, and the directory overview that the
// explorer and the documentation agent start from.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "coding/workflow.h"
#include "core/context.h"

namespace mivo::coding {

// Directory overview: stop descending after this many entries.
inline constexpr size_t maxFiles = 100;

// "plan: on|off  allow-edits: on|off  allow-shell: on|off  session-id: <id>".
std::string GetStatus(const MivoAgentWorkflow& wf);
// The command-line option: "", "edits", "shell" or "all" (trimmed, any case). Only turns on.
Error SetAllowToolsStartup(MivoAgentWorkflow& wf, const std::string& mode);
// Hands the switches to the context, where every tool's permission follows from its effect (a tool
// that writes files asks unless edits are allowed, one that runs commands asks unless the shell is
// allowed), and writes the entries of the MCP tools, whose permission is their server's.
void AutoApprove(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx);
// The coordinator's system prompt followed by the process's current directory.
std::string GetMivoPrompt();
// The coordinator's system prompt alone.
const std::string& MivoPromptText();
// Breadth-first overview of the base path, what the path rules refuse left out.
[[nodiscard]] std::expected<std::string, Error> GetDirectoryStructure(
    const std::shared_ptr<Context>& ctx);
// `history` with the overview appended as a reminder message.
[[nodiscard]] std::expected<std::vector<Message>, Error> GetDirectoryStructureContext(
    const std::shared_ptr<Context>& ctx, std::vector<Message> history);

}  // namespace mivo::coding
