// The one reader of positive decimal integers in settings: white space around it is ignored and
// an optional sign is accepted. Thread-safe: a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mivo::settings {

// The value when `text` is a positive integer that fits in 64 bits; nothing otherwise.
std::optional<int64_t> ParsePositiveInt(std::string_view text);

}  // namespace mivo::settings
