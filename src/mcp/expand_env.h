// Environment references in configuration values: "${NAME}" is replaced by the variable's value and
// "${NAME:-fallback}" by the value or, when the variable is unset or empty, by the fallback, so
// that secrets stay in the environment rather than in the file. Anything else, including a lone
// "$", stays as written.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mivo::mcp {

// The value of an environment variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The text with every reference replaced. A reference to an unset variable without fallback, or
// one that is not closed, is an error that names the variable.
[[nodiscard]] std::expected<std::string, Error> ExpandEnv(std::string_view text,
                                                          const EnvLookup& lookup);

}  // namespace mivo::mcp
