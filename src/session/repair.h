// Making a conversation read back from a damaged session file well formed before it is sent to a
// model: every backend refuses a tool result without its call, and the OpenAI ones also a call
// without its result. Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "core/message.h"

namespace mivo::session {

struct RepairedConversation {
  std::vector<Message> messages;
  std::vector<std::string> warnings;  // one sentence per kind of repair; empty when none was needed
};

// `history` with every assistant message's tool calls followed by exactly one "tool" message
// each, in call order. Results are matched to the calls in order, by tool name where the result
// names one. A result without a call is dropped, and so is a call without a result (an assistant
// message left with neither text nor calls goes too); everything else is kept as it is.
RepairedConversation RepairConversation(std::vector<Message> history);

}  // namespace mivo::session
