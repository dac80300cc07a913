// The readable form of a conversation written to the log before a model request: each message
// as one line of JSON, the first time it is sent. A message sent again (every request carries the
// whole conversation) is not written again, so the log grows with the conversation, not with the
// square of it. Only the messages; request headers and credentials never reach the log.
// Thread-safe: the record of written messages is shared by all requests of the process.
#pragma once

#include <string>
#include <vector>

#include "core/message.h"

namespace mivo::ai {

// The lines of the messages not written before, then one line counting those that were.
std::string FormatMessagesForLog(const std::vector<Message>& messages);

}  // namespace mivo::ai
