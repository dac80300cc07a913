// Finds a fixed string in a text, exactly or with ASCII letters in either case. Looks for two
// of its rarest bytes at their distance sixteen positions at a time, so even a literal of common
// letters ("return") costs little more than a pass over the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mivo::tools {

// Immutable after construction; safe to use from several threads at once.
class LiteralFinder {
 public:
  // With `fold_case`, `literal` must be lower case; its ASCII letters then match in either case.
  LiteralFinder(std::string literal, bool fold_case);

  // Where the literal first starts at or after `from`; npos when nowhere.
  size_t Find(std::string_view text, size_t from = 0) const;

  const std::string& literal() const { return literal_; }

 private:
  bool MatchesAt(const char* at) const;

  std::string literal_;
  bool fold_case_;
  size_t rare1_ = 0;  // indices of the two bytes scanned for
  size_t rare2_ = 0;
};

// The number of line feeds in text.
size_t CountNewlines(std::string_view text);

}  // namespace mivo::tools
