// Formatting of values in the system's texts: lists and maps in their plain form, quoted strings,
// compact durations and fixed two-digit decimals.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo {

// "[a b c]".
std::string FormatList(const std::vector<std::string>& items);
// "map[a:1 b:2]" in ascending key order.
std::string FormatMap(const std::map<std::string, std::string>& items);
// The value, or "<nil>" when absent.
std::string FormatOptional(const std::optional<std::string>& value);
// A JSON value in the plain form: strings unquoted, numbers shortest, lists "[a b]", objects
// "map[k:v ...]" in ascending key order, null "<nil>".
std::string FormatValue(const nlohmann::json& value);
// A double-quoted string with backslash escapes; invalid UTF-8 bytes become \xNN.
std::string Quote(std::string_view s);
// Text that a terminal shows exactly as written, for questions about model-chosen text: line
// feeds and tabs stay; a carriage return becomes \r; every other C0 control (ESC among them) and
// DEL becomes \xNN, a C1 control or a bidirectional control (which reorders the text shown
// around it) \uNNNN, an invalid UTF-8 byte \xNN. Text without these comes
// back unchanged, so escaping twice changes nothing more.
std::string EscapeControls(std::string_view s);
// "0s", "850ms", "1.5µs", "1m0s", "2h5m7.25s".
std::string FormatDuration(std::chrono::nanoseconds d);
// A decimal with two digits after the point.
std::string FormatFixed2(double value);

}  // namespace mivo
