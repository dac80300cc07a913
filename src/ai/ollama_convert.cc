/*
 * Copies conversation and tool records field by field into the Ollama wire types, and replies back
 * again. Order and number of messages, calls and tools are kept. The records are filled by
 * position, so reordering the fields of either side's types changes what these functions write.
 */
#include "ai/ollama_convert.h"

namespace mivo::ai {

ollama::Message ToOllamaMessage(const Message& m) {
  ollama::Message out{m.Role, m.Content, {}, m.ToolName};
  out.ToolCalls.reserve(m.ToolCalls.size());
  for (const auto& c : m.ToolCalls) {
    // Servers often send calls without a type; every call the model makes is a function call.
    std::string type = c.Type.empty() ? "function" : c.Type;
    out.ToolCalls.push_back(
        {std::move(type), {c.Function.Index, c.Function.Name, c.Function.Arguments}});
  }
  return out;
}

std::vector<ollama::Message> ToOllamaMessages(const std::vector<Message>& messages) {
  std::vector<ollama::Message> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(ToOllamaMessage(m));
  return out;
}

// The call type is kept as received, even when empty; ToOllamaMessage fills in "function" when the
// message is sent again.
Message FromOllamaMessage(const ollama::Message& m) {
  Message out{m.Role, m.Content, {}, m.ToolName};
  out.ToolCalls.reserve(m.ToolCalls.size());
  for (const auto& c : m.ToolCalls) {
    out.ToolCalls.push_back({c.Type, {c.Function.Index, c.Function.Name, c.Function.Arguments}});
  }
  return out;
}

ollama::JSONSchema ToOllamaJSONSchema(const JSONSchema& schema) {
  // Raw travels along with the typed fields, so the choice between them is not made here.
  ollama::JSONSchema out{schema.Type, schema.Required, {}, schema.Raw};
  for (const auto& [name, prop] : schema.Properties) {
    out.Properties[name] = {prop.Type, prop.Description, prop.Items};
  }
  return out;
}

std::vector<ollama::ToolDef> ToOllamaToolDefs(const std::vector<ToolDef>& tools) {
  std::vector<ollama::ToolDef> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    ollama::ToolDef def{t.Type, {t.Function.Name, t.Function.Description, std::nullopt}};
    // A tool that declares no parameters keeps nullopt, which stays distinct from an empty schema.
    if (t.Function.Parameters) def.Function.Parameters = ToOllamaJSONSchema(*t.Function.Parameters);
    out.push_back(std::move(def));
  }
  return out;
}

}  // namespace mivo::ai
