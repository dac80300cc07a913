/*
 * Converts conversation messages to and from JSON. Writing fills an ordered object, so keys come
 * out in the order they are assigned here. Reading resets the target to its defaults, then takes
 * over the fields whose JSON type fits; a missing or mistyped one keeps its default and raises no
 * error. A Message converts its ToolCalls, and those their Function, through these same overloads,
 * which the JSON library finds by argument type.
 */
#include "core/message.h"

namespace mivo {

void to_json(nlohmann::ordered_json& j, const ToolCallFunc& f) {
  j = nlohmann::ordered_json::object();
  if (f.Index != 0) j["index"] = f.Index;
  j["name"] = f.Name;
  j["arguments"] = f.Arguments.is_null() ? nlohmann::json::object() : f.Arguments;
}

void to_json(nlohmann::ordered_json& j, const ToolCall& c) {
  j = nlohmann::ordered_json::object();
  j["type"] = c.Type;
  j["function"] = c.Function;
}

void to_json(nlohmann::ordered_json& j, const Message& m) {
  j = nlohmann::ordered_json::object();
  j["role"] = m.Role;
  if (!m.Content.empty()) j["content"] = m.Content;
  if (!m.ToolCalls.empty()) j["tool_calls"] = m.ToolCalls;
  if (!m.ToolName.empty()) j["tool_name"] = m.ToolName;
}

void from_json(const nlohmann::json& j, ToolCallFunc& f) {
  f = ToolCallFunc{};
  // is_number admits floats too, and get cuts them to whole numbers: 2.7 becomes 2.
  if (auto it = j.find("index"); it != j.end() && it->is_number()) f.Index = it->get<int64_t>();
  if (auto it = j.find("name"); it != j.end() && it->is_string()) f.Name = it->get<std::string>();
  if (auto it = j.find("arguments"); it != j.end() && it->is_object()) f.Arguments = *it;
}

void from_json(const nlohmann::json& j, ToolCall& c) {
  c = ToolCall{};
  if (auto it = j.find("type"); it != j.end() && it->is_string()) c.Type = it->get<std::string>();
  if (auto it = j.find("function"); it != j.end() && it->is_object()) it->get_to(c.Function);
}

void from_json(const nlohmann::json& j, Message& m) {
  m = Message{};
  if (auto it = j.find("role"); it != j.end() && it->is_string()) m.Role = it->get<std::string>();
  if (auto it = j.find("content"); it != j.end() && it->is_string()) {
    m.Content = it->get<std::string>();
  }
  if (auto it = j.find("tool_calls"); it != j.end() && it->is_array()) {
    // An element that is no object still adds a default ToolCall.
    for (const auto& c : *it) m.ToolCalls.push_back(c.get<ToolCall>());
  }
  if (auto it = j.find("tool_name"); it != j.end() && it->is_string()) {
    m.ToolName = it->get<std::string>();
  }
}

}  // namespace mivo
