/*
 * Reads single values from a tool call's JSON arguments, treating a missing key, a value of
 * another type and arguments that are not an object alike.
 */
#include "tools/args.h"

#include <cmath>
#include <limits>

namespace mivo::tools {

namespace {
// The pointer leads into args and is valid only while args lives unchanged.
const nlohmann::json* Find(const nlohmann::json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

std::pair<std::string, bool> GetString(const nlohmann::json& args, const std::string& key) {
  const nlohmann::json* v = Find(args, key);
  if (v == nullptr || !v->is_string()) return {"", false};
  return {v->get<std::string>(), true};
}

bool GetBool(const nlohmann::json& args, const std::string& key) {
  const nlohmann::json* v = Find(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

int64_t GetInt(const nlohmann::json& args, const std::string& key) {
  const nlohmann::json* v = Find(args, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) {
    // Unsigned values need their own branch, since one above the signed maximum would turn
    // negative: 18446744073709551615 becomes 9223372036854775807.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    // Cuts -2.7 to -2. The NaN and range checks must come before the cast, which is undefined for
    // values that do not fit.
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return 0;
    // 2^63 is exactly representable; anything at or beyond it is clamped.
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace mivo::tools
