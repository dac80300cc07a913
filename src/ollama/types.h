// Wire records of the Ollama HTTP API ("/api/chat", "/api/embed") and their JSON forms. Keys are
// written in the order of the fields; empty optional fields are left out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mivo::ollama {

struct ToolCallFunc {
  int64_t Index = 0;  // omitted when zero
  std::string Name;
  nlohmann::json Arguments = nlohmann::json::object();  // keys written in ascending order
};

struct ToolCall {
  std::string Type;
  ToolCallFunc Function;
};

struct Message {
  std::string Role;
  std::string Content;              // omitted when empty
  std::vector<ToolCall> ToolCalls;  // omitted when empty
  std::string ToolName;             // omitted when empty
};

struct JSONSchemaProp {
  std::string Type;
  std::string Description;  // omitted when empty
  std::string Items;        // for "array": the type of its elements; omitted when empty
};

struct JSONSchema {
  std::string Type;
  std::vector<std::string> Required;                 // omitted when empty
  std::map<std::string, JSONSchemaProp> Properties;  // omitted when empty
  // A whole schema given by another program, written unchanged in place of the fields above.
  std::optional<nlohmann::ordered_json> Raw;
};

struct ToolFuncDef {
  std::string Name;
  std::string Description;
  std::optional<JSONSchema> Parameters;  // omitted when absent
};

struct ToolDef {
  std::string Type;
  ToolFuncDef Function;
};

struct ChatRequest {
  std::string Model;
  std::vector<Message> Messages;  // always written
  std::vector<ToolDef> Tools;     // omitted when empty
  bool Stream = true;
  std::optional<nlohmann::json> Think;  // omitted when absent
  // The context size to ask for, written as "options": {"num_ctx": N}; omitted when absent.
  std::optional<int64_t> NumCtx;
};

// Counters of a reply; the server sends them with its final chunk.
struct Stats {
  int64_t TotalDuration = 0;       // nanoseconds
  int64_t LoadDuration = 0;        // nanoseconds
  int64_t PromptEvalCount = 0;     // prompt tokens
  int64_t PromptEvalDuration = 0;  // nanoseconds
  int64_t EvalCount = 0;           // generated tokens
  int64_t EvalDuration = 0;        // nanoseconds
};

struct EmbedRequest {
  std::string Model;
  std::vector<std::string> Input;  // always written
};

struct EmbedResponse {
  std::string Model;
  std::vector<std::vector<double>> Embeddings;
  int64_t TotalDuration = 0;  // nanoseconds
  int64_t LoadDuration = 0;   // nanoseconds
  int64_t PromptEvalCount = 0;
};

// Called on the caller's thread while a reply streams: "thinking", "assistant" or "error", and
// "debug" for a notice such as the retry of a busy server.
using OnDelta = std::function<void(const std::string& type, const std::string& text)>;

void to_json(nlohmann::ordered_json& j, const ToolCallFunc& f);
void to_json(nlohmann::ordered_json& j, const ToolCall& c);
void to_json(nlohmann::ordered_json& j, const Message& m);
void to_json(nlohmann::ordered_json& j, const JSONSchemaProp& p);
void to_json(nlohmann::ordered_json& j, const JSONSchema& s);
void to_json(nlohmann::ordered_json& j, const ToolFuncDef& f);
void to_json(nlohmann::ordered_json& j, const ToolDef& t);
void to_json(nlohmann::ordered_json& j, const ChatRequest& r);
void to_json(nlohmann::ordered_json& j, const EmbedRequest& r);

}  // namespace mivo::ollama
