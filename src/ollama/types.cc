/*
 * Writes the request records as JSON through the to_json overloads that nlohmann::json finds by
 * argument type, so ChatRequest reaches its messages, tools and schemas by nested assignment.
 * ordered_json keeps insertion order, which makes the order of the statements the order of the
 * keys sent. Each overload starts from a fresh value, so nothing of an earlier `j` survives.
 */
#include "ollama/types.h"

namespace mivo::ollama {

void to_json(nlohmann::ordered_json& j, const ToolCallFunc& f) {
  j = nlohmann::ordered_json::object();
  // Leaving out zero loses nothing for our own decoder, which reads a missing index as 0.
  if (f.Index != 0) j["index"] = f.Index;
  j["name"] = f.Name;
  // Anything but an object, such as null, is sent as {} so that the key always holds an object.
  j["arguments"] = f.Arguments.is_object() ? f.Arguments : nlohmann::json::object();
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

void to_json(nlohmann::ordered_json& j, const JSONSchemaProp& p) {
  j = nlohmann::ordered_json::object();
  j["type"] = p.Type;
  if (!p.Description.empty()) j["description"] = p.Description;
  // The double braces make an object with one key: Items "string" gives {"type":"string"}.
  if (!p.Items.empty()) j["items"] = {{"type", p.Items}};
}

void to_json(nlohmann::ordered_json& j, const JSONSchema& s) {
  // A raw schema wins outright: Type, Required and Properties are ignored even when set.
  if (s.Raw) {
    j = *s.Raw;
    return;
  }
  j = nlohmann::ordered_json::object();
  j["type"] = s.Type;
  if (!s.Required.empty()) j["required"] = s.Required;
  if (!s.Properties.empty()) {
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    for (const auto& [name, prop] : s.Properties) props[name] = prop;
    j["properties"] = std::move(props);
  }
}

void to_json(nlohmann::ordered_json& j, const ToolFuncDef& f) {
  j = nlohmann::ordered_json::object();
  j["name"] = f.Name;
  j["description"] = f.Description;
  if (f.Parameters) j["parameters"] = *f.Parameters;
}

void to_json(nlohmann::ordered_json& j, const ToolDef& t) {
  j = nlohmann::ordered_json::object();
  j["type"] = t.Type;
  j["function"] = t.Function;
}

void to_json(nlohmann::ordered_json& j, const ChatRequest& r) {
  j = nlohmann::ordered_json::object();
  j["model"] = r.Model;
  // Set to an array first, so an empty conversation is sent as [] and not as null.
  j["messages"] = nlohmann::ordered_json::array();
  for (const auto& m : r.Messages) j["messages"].push_back(m);
  if (!r.Tools.empty()) j["tools"] = r.Tools;
  j["stream"] = r.Stream;
  if (r.Think) j["think"] = *r.Think;
  if (r.NumCtx) j["options"] = {{"num_ctx", *r.NumCtx}};
}

void to_json(nlohmann::ordered_json& j, const EmbedRequest& r) {
  j = nlohmann::ordered_json::object();
  j["model"] = r.Model;
  j["input"] = r.Input;
}

}  // namespace mivo::ollama
