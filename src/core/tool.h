// Tool definitions offered to a model, with the callback that carries a tool out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace mivo {

class Context;
class OutputChannel;

// What may happen when the model calls a tool. Any other value behaves like "allow".
using Permission = std::string;
inline const Permission PermissionAllow = "allow";
inline const Permission PermissionAsk = "ask";
inline const Permission PermissionDeny = "deny";

struct JSONSchemaProp {
  std::string Type;  // "string", "integer", "boolean", "array"
  std::string Description;
  // For "array": the JSON type of its elements. Servers that check schemas refuse an array
  // without one.
  std::string Items;
};

struct JSONSchema {
  std::string Type = "object";
  std::vector<std::string> Required;
  std::map<std::string, JSONSchemaProp> Properties;  // written in ascending key order
};

struct ToolFuncDef {
  std::string Name;
  std::string Description;
  std::optional<JSONSchema> Parameters;
};

// The text the model sees, and an error that the agent loop turns into "error: <text>".
struct ToolResult {
  std::string text;
  Error err;
};

// Carries a tool out. Called concurrently for the calls of one turn.
using ToolExecute = std::function<ToolResult(const std::shared_ptr<Context>& ctx,
                                             const nlohmann::json& args, OutputChannel& out)>;

struct ToolDef {
  std::string Type = "function";
  ToolFuncDef Function;
  ToolExecute Execute;  // may be empty
};

// JSON forms: "type", "function" {"name", "description", "parameters"}; empty fields left out.
void to_json(nlohmann::ordered_json& j, const JSONSchemaProp& p);
void to_json(nlohmann::ordered_json& j, const JSONSchema& s);
void to_json(nlohmann::ordered_json& j, const ToolFuncDef& f);
void to_json(nlohmann::ordered_json& j, const ToolDef& t);

}  // namespace mivo
