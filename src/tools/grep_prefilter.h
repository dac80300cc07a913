// Rules out, before any line is looked at, the texts in which a regular expression cannot match:
// every match needs certain literal strings (a match of "ERR_[A-Z]+_TIMEOUT" holds "err_" and
// "_timeout", in some case), and a text lacking them is passed over after a few memchr scans.
#pragma once

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "tools/literal_finder.h"

namespace mivo::tools {

// Immutable after construction; safe to use from several threads at once.
class LiteralPrefilter {
 public:
  LiteralPrefilter(const std::string& pattern, const RE2::Options& options);

  // False only when the expression matches nowhere in `text`, so neither does it match in any
  // line of it, nor in the text with bytes that are not UTF-8 read as U+FFFD.
  bool MayMatch(std::string_view text) const;

  // Literals at least one of which every text the expression matches in holds, in either ASCII
  // case (lower case here): where a match may be folded to a character that is not ASCII, the
  // UTF-8 of U+212A and U+017F are among them. Empty when no such list exists.
  std::vector<std::string> OneOfNeeded() const;

  // A literal that every match in `text` holds, found without regard to ASCII case; null when
  // there is none.
  const LiteralFinder* RequiredIn(std::string_view text) const;

 private:
  re2::FilteredRE2 filter_;
  std::vector<LiteralFinder> atoms_;  // lower case, found in either case
  bool usable_ = false;
  int required_ = -1;  // index of an atom every match holds
  // Unicode case folding matches "k" and "s" also to U+212A and U+017F; a text holding their
  // first bytes is never ruled out by such letters.
  bool folds_beyond_ascii_ = false;
};

// Whether case folding may match "k" or "s" in `text` to a character that is not ASCII: whether
// the text holds the first byte of U+212A or of U+017F.
bool MayFoldBeyondAscii(std::string_view text);

}  // namespace mivo::tools
