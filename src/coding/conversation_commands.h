// The slash commands about the conversation itself: /clear starts a new one, /compact shortens
// it, /status tells where it stands, "/plan off" leaves plan mode without a plan. Handlers for the
// command table.
#pragma once

#include <expected>
#include <string>

#include "coding/commands.h"

namespace mivo::coding {

// "Ollama at http://localhost:11434 · qwen3": the server the coordinator's model is asked on.
std::string ServerAndModel(const MivoAgentWorkflow& wf);

// /clear: the conversation starts afresh; the transcript stays on the screen.
std::expected<std::string, Error> ClearConversation(CommandCall& call);
// /compact: the conversation but its latest messages replaced by a model-written summary now,
// whatever its size.
std::expected<std::string, Error> CompactConversation(CommandCall& call);
// /status: server, model, context used and left, session, permissions.
std::expected<std::string, Error> ShowStatus(CommandCall& call);
// "/plan off": leaves plan mode, dropping the plan reminder's effect for the next request.
std::expected<std::string, Error> LeavePlanMode(CommandCall& call);

}  // namespace mivo::coding
