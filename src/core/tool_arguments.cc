/*
 * Checks a tool call's arguments against the tool's schema and mends them in place. ShapeOf
 * reduces both schema forms to required names and typed fields, Fitted converts one value or
 * returns nothing, and FitArguments applies it to each declared field before looking for missing
 * ones. The first misfit ends the check, and fields converted before it stay converted.
 */
#include "core/tool_arguments.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/strings.h"

namespace mivo {

namespace {

struct Field {
  std::string name;
  std::string type;
};

struct Shape {
  std::vector<std::string> required;
  std::vector<Field> fields;
};

// The required names and the declared types, from either form a schema comes in.
Shape ShapeOf(const JSONSchema& schema) {
  Shape shape;
  if (!schema.Raw) {
    shape.required = schema.Required;
    for (const auto& [name, prop] : schema.Properties) shape.fields.push_back({name, prop.Type});
    return shape;
  }
  const nlohmann::ordered_json& raw = *schema.Raw;
  // On a raw schema that is not an object, find returns end(), so the shape stays empty and
  // nothing is checked.
  if (auto it = raw.find("required"); it != raw.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_string()) shape.required.push_back(r.get<std::string>());
    }
  }
  if (auto it = raw.find("properties"); it != raw.end() && it->is_object()) {
    for (const auto& [name, prop] : it->items()) {
      auto type = prop.is_object() ? prop.find("type") : prop.end();
      // A property without a single type name, such as one listing several types, is left out and
      // its argument goes unchecked.
      if (prop.is_object() && type != prop.end() && type->is_string()) {
        shape.fields.push_back({name, type->get<std::string>()});
      }
    }
  }
  return shape;
}

std::optional<nlohmann::json> ParsedAs(std::string_view text, nlohmann::json::value_t want) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Parsing reports bad text as a discarded value instead of throwing. The type must match too:
  // "{}" is refused where an array is wanted.
  if (v.is_discarded() || v.type() != want) return std::nullopt;
  return v;
}

// The value converted to `type`, when it plainly means one; none when it does not fit.
std::optional<nlohmann::json> Fitted(const nlohmann::json& v, const std::string& type) {
  using T = nlohmann::json::value_t;
  const bool text = v.is_string();
  // A view into `v`, and empty when `v` is not a string, so the branches below test `text` as
  // well.
  std::string_view s = text ? TrimSpace(v.get_ref<const std::string&>()) : std::string_view();
  if (type == "string") {
    if (text) return v;
    if (v.is_number() || v.is_boolean()) return v.dump();
    return std::nullopt;
  }
  if (type == "integer") {
    if (v.is_number_integer()) return v;
    if (v.is_number_float()) {
      double d = v.get<double>();
      // Under this bound a double holds every integer exactly. 12.0 becomes 12, while 12.5 is
      // refused.
      if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9.0e15) {
        return static_cast<int64_t>(d);
      }
      return std::nullopt;
    }
    int64_t n = 0;
    if (text && !s.empty()) {
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      // The whole text must be consumed: "12abc" and "12.0" stop early and are refused, as is a
      // number too large for int64_t.
      if (ec == std::errc() && end == s.data() + s.size()) return n;
    }
    return std::nullopt;
  }
  if (type == "number") {
    if (v.is_number()) return v;
    if (text) {
      // JSON's number syntax decides here, so "1e3" is accepted and "abc" is not.
      nlohmann::json n = nlohmann::json::parse(s, nullptr, false);
      if (!n.is_discarded() && n.is_number()) return n;
    }
    return std::nullopt;
  }
  if (type == "boolean") {
    if (v.is_boolean()) return v;
    std::string lowered = AsciiLower(s);
    if (text && lowered == "true") return true;
    if (text && lowered == "false") return false;
    return std::nullopt;
  }
  if (type == "array") {
    if (v.is_array()) return v;
    if (text) return ParsedAs(s, T::array);
    return std::nullopt;
  }
  if (type == "object") {
    if (v.is_object()) return v;
    if (text) return ParsedAs(s, T::object);
    return std::nullopt;
  }
  return v;  // a type this check does not know: the tool decides
}

std::string Article(const std::string& type) {
  return (type == "integer" || type == "array" || type == "object") ? "an " : "a ";
}

}  // namespace

Error FitArguments(const ToolFuncDef& def, nlohmann::json& args) {
  if (!def.Parameters || !args.is_object()) return {};
  Shape shape = ShapeOf(*def.Parameters);
  for (const Field& field : shape.fields) {
    auto it = args.find(field.name);
    // Null counts as absent: an optional field keeps it, and a required one is reported by the
    // loop below.
    if (it == args.end() || it->is_null()) continue;
    std::optional<nlohmann::json> fitted = Fitted(*it, field.type);
    if (!fitted) {
      return Errorf("{}: {} must be {}{}", def.Name, field.name, Article(field.type), field.type);
    }
    *it = std::move(*fitted);
  }
  for (const std::string& name : shape.required) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return Errorf("{}: missing {}", def.Name, name);
  }
  return {};
}

}  // namespace mivo
