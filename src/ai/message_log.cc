/*
 * Serializes messages as ordered JSON, each followed by a newline, the last one too.
 */
#include "ai/message_log.h"

#include "core/json_text.h"

namespace mivo::ai {

std::string FormatMessagesForLog(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += ToJSON(nlohmann::ordered_json(m));
    out += '\n';
  }
  return out;
}

}  // namespace mivo::ai
