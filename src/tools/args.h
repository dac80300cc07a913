// Typed readers for the argument map of a tool call.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace mivo::tools {

// The string and true when `key` holds a JSON string; otherwise "" and false.
std::pair<std::string, bool> GetString(const nlohmann::json& args, const std::string& key);
// The boolean when `key` holds a JSON boolean; otherwise false.
bool GetBool(const nlohmann::json& args, const std::string& key);
// The number cut toward zero when `key` holds a JSON number (clamped to the 64-bit range);
// otherwise 0.
int64_t GetInt(const nlohmann::json& args, const std::string& key);

}  // namespace mivo::tools
