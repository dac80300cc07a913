// Small helpers shared by the index tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "index/index.h"

namespace mivo::index::testing {

// Opening options whose lock wait is short, so that a test of a held lock ends quickly.
inline constexpr Options kQuickLock{std::chrono::milliseconds(50)};

// The names of `entries`, in order.
inline std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.Name);
  return names;
}

}  // namespace mivo::index::testing
