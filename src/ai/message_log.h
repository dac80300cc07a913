// The readable form of a conversation written to the log before a model request: one message per
// line as its JSON. Only the messages; request headers and credentials never reach the log.
#pragma once

#include <string>
#include <vector>

#include "core/message.h"

namespace mivo::ai {

std::string FormatMessagesForLog(const std::vector<Message>& messages);

}  // namespace mivo::ai
