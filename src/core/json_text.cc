/*
 * Serializes nlohmann values to compact text, which the HTML-safe variants then escape one byte at
 * a time.
 */
#include "core/json_text.h"

namespace mivo {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}  // namespace

// Indent -1 keeps everything on one line, and the false leaves valid non-ASCII characters as
// UTF-8.
std::string ToJSON(const nlohmann::json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string ToJSON(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, kReplace);
}

namespace {
std::string EscapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // "<", ">" and "&" can only occur inside strings, where \u escapes are valid.
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::string ToJSONHTMLSafe(const nlohmann::ordered_json& value) {
  return EscapeMarkup(ToJSON(value));
}

std::string ToJSONHTMLSafe(const nlohmann::json& value) { return EscapeMarkup(ToJSON(value)); }

}  // namespace mivo
