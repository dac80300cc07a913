// The conversation vocabulary: messages and the tool calls an assistant message requests.
// Plain values; the JSON form leaves out empty fields.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace mivo {

struct ToolCallFunc {
  int64_t Index = 0;  // position some servers report; unused by the agent loop
  std::string Name;
  nlohmann::json Arguments = nlohmann::json::object();  // argument name -> any JSON value
  // Why the arguments the model wrote could not be taken (not a JSON object, or cut at the output
  // limit). A call with such a problem is not run: the model gets this text as its result. Never
  // sent to a server.
  std::string ArgumentsError;

  bool operator==(const ToolCallFunc&) const = default;
};

struct ToolCall {
  std::string Type = "function";
  ToolCallFunc Function;

  bool operator==(const ToolCall&) const = default;
};

// One entry of a conversation. Role is "system", "user", "assistant" or "tool". Results of an
// assistant message's tool calls follow it as "tool" messages in call order; there are no call ids.
struct Message {
  std::string Role;
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolName;

  bool operator==(const Message&) const = default;
};

// JSON keys "role", "content", "tool_calls", "tool_name"; "index", "name", "arguments".
void to_json(nlohmann::ordered_json& j, const ToolCallFunc& f);
void to_json(nlohmann::ordered_json& j, const ToolCall& c);
void to_json(nlohmann::ordered_json& j, const Message& m);
void from_json(const nlohmann::json& j, ToolCallFunc& f);
void from_json(const nlohmann::json& j, ToolCall& c);
void from_json(const nlohmann::json& j, Message& m);

}  // namespace mivo
