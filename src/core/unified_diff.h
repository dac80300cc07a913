// A line diff of two texts as unified-diff hunks, for showing a file change before it is made.
// Pure functions: thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mivo {

struct UnifiedDiff {
  std::string hunks;  // "@@ -a,b +c,d @@" headers, then " ", "-" and "+" lines, each ending "\n"
  int added = 0;
  int removed = 0;
};

// The hunks that turn `before` into `after`, with `context` unchanged lines around each change.
// Equal texts give no hunks. A missing final line break counts as a difference of the last line.
UnifiedDiff MakeUnifiedDiff(std::string_view before, std::string_view after, int context = 3);

}  // namespace mivo
