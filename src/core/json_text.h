// Writing JSON text. Text that reaches JSON may hold invalid UTF-8 (file contents, command output,
// diffs); these writers replace invalid sequences with U+FFFD instead of failing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace mivo {

// Compact JSON text.
std::string ToJSON(const nlohmann::json& value);
std::string ToJSON(const nlohmann::ordered_json& value);
// Compact JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026, as for text that
// may end up inside markup.
std::string ToJSONHTMLSafe(const nlohmann::ordered_json& value);
std::string ToJSONHTMLSafe(const nlohmann::json& value);

}  // namespace mivo
