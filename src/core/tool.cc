#include "core/tool.h"

namespace mivo {

void to_json(nlohmann::ordered_json& j, const JSONSchemaProp& p) {
  j = nlohmann::ordered_json::object();
  j["type"] = p.Type;
  if (!p.Description.empty()) j["description"] = p.Description;
  if (!p.Items.empty()) j["items"] = {{"type", p.Items}};
}

void to_json(nlohmann::ordered_json& j, const JSONSchema& s) {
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
