// The text form of checkpoint times: RFC 3339 with up to nine fractional digits.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mivo::index {

// An instant with nanosecond resolution (the range of a signed 64-bit count: years 1677 to 2262).
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2024-03-05T07:08:09.12Z": UTC, fractional digits only as many as needed (none for whole
// seconds).
std::string FormatTime(Time t);

// Reads an RFC 3339 date-time with any zone offset ("Z" or "+hh:mm"/"-hh:mm") and any number of
// fractional digits (digits past the ninth are dropped). The zone only shifts the instant.
[[nodiscard]] std::expected<Time, Error> ParseTime(std::string_view text);

}  // namespace mivo::index
