// Removal of leading and trailing white space, as the clients compare and report texts.
#pragma once

#include <string_view>

namespace mivo::ollama {

inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace mivo::ollama
