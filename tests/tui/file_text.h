// What a test's temporary file holds, for the tests of printers that write to a FILE*.
#pragma once

#include <cstdio>
#include <string>

namespace mivo::tui::testing {

// Everything written to `f` so far, read from its start.
inline std::string FileText(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  return text;
}

}  // namespace mivo::tui::testing
