// Conversion between the conversation and tool types and the Ollama wire records.
#pragma once

#include <vector>

#include "core/message.h"
#include "core/tool.h"
#include "ollama/types.h"

namespace mivo::ai {

ollama::Message ToOllamaMessage(const Message& m);
std::vector<ollama::Message> toOllamaMessages(const std::vector<Message>& messages);
Message FromOllamaMessage(const ollama::Message& m);
ollama::JSONSchema toOllamaJSONSchema(const JSONSchema& schema);
// The execute callbacks stay behind.
std::vector<ollama::ToolDef> toOllamaToolDefs(const std::vector<ToolDef>& tools);

}  // namespace mivo::ai
