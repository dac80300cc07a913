/*
 * Runs each sample text against each tag and takes std::string::find as the truth, so ContainsTag
 * must give the same answer with a PairSet of the text and without one.
 */
#include "index/tag_filter.h"

#include <gtest/gtest.h>

namespace mivo::index {
namespace {

TEST(TagFilterTest, AgreesWithPlainSubstringSearch) {
  const std::string texts[] = {"", "a", "ab", "the quick brown fox", "caf\xc3\xa9 \xff\x00z"};
  // "quack" shares its ends with "quick" and "Quick" differs only in case; neither may match.
  const std::string tags[] = {"",   "a",         "b",        "ab",   "ba", "quick", "quack",
                              "ox", "fox jumps", "\xc3\xa9", "\xff", "z",  "Quick"};
  for (const std::string& text : texts) {
    PairSet set(text);
    for (const std::string& tag : tags) {
      bool want = text.find(tag) != std::string::npos;
      EXPECT_EQ(ContainsTag(text, &set, tag, PairSet::PairsOf(tag)), want)
          << "text " << text << " tag " << tag;
      EXPECT_EQ(ContainsTag(text, nullptr, tag, PairSet::PairsOf(tag)), want)
          << "without a set: text " << text << " tag " << tag;
    }
  }
}

}  // namespace
}  // namespace mivo::index
