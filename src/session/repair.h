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
  // The question of an ask_question call left without its answer (the session ended while it
  // waited), now asked in the assistant's text; empty when none.
  std::string pending_question;
};

// `history` with every assistant message's tool calls followed by exactly one "tool" message
// each, in call order. Results are matched to the calls in order, by tool name where the result
// names one. A result without a call is dropped, and so is a call without a result (an assistant
// message left with neither text nor calls goes too), except that an unanswered ask_question
// call puts its question at the end of the assistant's text, so that the next user message
// answers it. Everything else is kept as it is.
RepairedConversation RepairConversation(std::vector<Message> history);

}  // namespace mivo::session
