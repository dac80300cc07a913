/*
 * Trims the text, takes off one sign and accepts the rest only when std::from_chars reads all of
 * it as a number above zero.
 */
#include "settings/positive_int.h"

#include <charconv>

#include "core/strings.h"

namespace mivo::settings {

std::optional<int64_t> ParsePositiveInt(std::string_view text) {
  text = TrimSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // "8k" parses as 8 but stops before the end, and a number beyond int64_t sets ec; both give
  // nothing.
  if (ec != std::errc() || end != text.data() + text.size() || negative || n <= 0) {
    return std::nullopt;
  }
  return n;
}

}  // namespace mivo::settings
