// Removal of leading and trailing ASCII white space, as the workflow compares and reports texts.
#pragma once

#include <string>
#include <string_view>

namespace mivo::mivoagent {

inline std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

}  // namespace mivo::mivoagent
