/*
 * Builds tool results and writes tool definitions as JSON. Fatal wraps its reason through
 * InteruptLoop, while ModelError puts the failure into the text and leaves the error empty. The
 * to_json overloads nest: assigning a member to a JSON value calls the overload for its type, from
 * ToolDef down to each property.
 */
#include "core/tool.h"

namespace mivo {

const Error BreakLoop = Error::New("No error -> break the loop");

Error InteruptLoop(const Error& inner) {
  return Error::WithCauses(inner.Text(), {BreakLoop, inner});
}

ToolResult ToolResult::ModelError(std::string_view text) {
  std::string message = "error: ";
  message += text;
  return {std::move(message), {}, true};
}

ToolResult ToolResult::ModelError(const Error& err) { return ModelError(err.Text()); }

ToolResult ToolResult::Fatal(std::string text, const Error& reason) {
  // `failed` keeps its default of false here; the error alone carries the interruption.
  return {std::move(text), InteruptLoop(reason)};
}

void to_json(nlohmann::ordered_json& j, const JSONSchemaProp& p) {
  j = nlohmann::ordered_json::object();
  j["type"] = p.Type;
  if (!p.Description.empty()) j["description"] = p.Description;
  if (!p.Items.empty()) j["items"] = {{"type", p.Items}};
}

void to_json(nlohmann::ordered_json& j, const JSONSchema& s) {
  // Must come first: the copy replaces the whole value, and a raw schema need not be an object.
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

}  // namespace mivo
