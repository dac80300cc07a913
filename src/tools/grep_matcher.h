// Finds the lines of a file's text in which a regular expression matches, as if each line (read
// by the rules of line_reader.h) were matched on its own, but without running the expression once
// per line where that is not needed.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/grep_prefilter.h"
#include "tools/literal_finder.h"

namespace mivo::tools {

// Immutable after construction; safe to use from several threads at once.
class LineMatcher {
 public:
  // `re` must outlive the matcher; `pattern` is the text it was compiled from.
  LineMatcher(const std::string& pattern, const RE2& re);

  // The 1-based numbers of the matching lines in ascending order; nullopt when the text has a
  // line too long for the line reader (then no line of it counts). Bytes that are not UTF-8 are
  // matched as U+FFFD.
  std::optional<std::vector<int64_t>> Lines(std::string_view text) const;

 private:
  // The lines that hold `literal`; with `check`, only those of them in which the expression
  // matches.
  std::vector<int64_t> LinesHolding(std::string_view text, const LiteralFinder& literal,
                                    bool check) const;
  // The lines in which the expression matches, found by running it over the whole text.
  std::vector<int64_t> LinesMatching(std::string_view original) const;

  const RE2& re_;
  LiteralPrefilter prefilter_;
  // Set when the expression is a plain string of ASCII characters (perhaps case-insensitive):
  // lines are then found by searching for it, without the expression.
  std::optional<LiteralFinder> literal_;
  bool literal_has_k_or_s_ = false;  // and is case-insensitive
  // The same expression in multi-line mode, run over the whole text to jump to the next line that
  // may match. A match in a line always is a match there in the whole text too, unless the
  // expression can tell a line's ends from the text's ends (\A, \z, no multi-line mode) or
  // "$" meets a "\r" that the line reader drops; then it is null or not used.
  std::unique_ptr<RE2> skip_;
  bool has_dollar_ = false;
};

}  // namespace mivo::tools
