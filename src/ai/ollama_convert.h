// Conversion between the conversation and tool types and the Ollama wire records.
#pragma once

#include <vector>

#include "core/message.h"
#include "core/tool.h"
#include "ollama/types.h"

namespace mivo::ai {

ollama::Message ToOllamaMessage(const Message& m);
std::vector<ollama::Message> ToOllamaMessages(const std::vector<Message>& messages);
Message FromOllamaMessage(const ollama::Message& m);
ollama::JSONSchema ToOllamaJSONSchema(const JSONSchema& schema);
// The execute callbacks stay behind.
std::vector<ollama::ToolDef> ToOllamaToolDefs(const std::vector<ToolDef>& tools);

}  // namespace mivo::ai
