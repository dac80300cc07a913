// The conversation of a resumed session put back into the transcript, shown as the live session
// showed it. Pure function of its inputs; sends only to `out`.
#pragma once

#include <vector>

#include "core/message.h"
#include "core/output.h"
#include "core/tool.h"

namespace mivo::session {

// Sends the user's requests and the answers of `history` to `out`, each tool call as the call line
// its definition in `defs` announces (a tool with none shows its name and its arguments), a
// command's output under its call, and a question of the model with the user's answer.
void ShowConversation(const std::vector<Message>& history, const std::vector<ToolDef>& defs,
                      OutputChannel& out);

}  // namespace mivo::session
