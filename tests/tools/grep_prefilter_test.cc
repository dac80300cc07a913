// The literals one of which every text an expression matches in holds: every matching text of a
// table holds one of them in some ASCII case, and expressions that match without any literal have
// none.
#include "tools/grep_prefilter.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>

namespace mivo::tools {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::vector<std::string> OneOfNeeded(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return LiteralPrefilter(pattern, options).OneOfNeeded();
}

TEST(OneOfNeededTest, NamesTheLiteralsEveryMatchHolds) {
  struct Case {
    std::string pattern;
    std::vector<std::string> literals;
  };
  for (const Case& c : std::vector<Case>{
           {"return", {"return"}},
           {"ERR_[A-Z]+_TIMEOUT", {"err_"}},
           {"foo|barbaz", {"foo", "barbaz"}},
           {"[a-z]+_unlock_irqrestore\\(", {"_unlock_irqrestore("}},
       }) {
    EXPECT_THAT(OneOfNeeded(c.pattern), UnorderedElementsAreArray(c.literals)) << c.pattern;
  }
  for (const std::string& pattern : {"a.b", "[a-z]+", "foo|x", "(?i)k", ".*"}) {
    EXPECT_THAT(OneOfNeeded(pattern), IsEmpty()) << pattern;
  }
}

TEST(OneOfNeededTest, EveryMatchingTextHoldsOneOfThem) {
  const std::vector<std::string> texts = {
      "x return y",
      "RETURN",
      "ERR_QUEUE_TIMEOUT",
      "err_x_timeout",
      "a foo b",
      "BARBAZ",
      "spin_unlock_irqrestore(f)",
      "\xC5\xBFkip_me",
      "s\xE2\x84\xAAip_me",
      "SKIP_ME",
      "nothing",
  };
  for (const std::string& pattern :
       {"return", "ERR_[A-Z]+_TIMEOUT", "(?i)err_[a-z]+_timeout", "foo|barbaz", "(?i)skip_me",
        "[a-z]+_unlock_irqrestore\\(", "(?i)FOO|BARbaz"}) {
    RE2 re(pattern);
    std::vector<std::string> literals = OneOfNeeded(pattern);
    ASSERT_THAT(literals, ::testing::Not(IsEmpty())) << pattern;
    for (const std::string& text : texts) {
      if (!RE2::PartialMatch(text, re)) continue;
      bool held = std::any_of(literals.begin(), literals.end(), [&](const std::string& l) {
        return Lower(text).find(l) != std::string::npos;
      });
      EXPECT_TRUE(held) << pattern << " matches " << text;
    }
  }
}

// A case-folded "k" or "s" matches U+212A or U+017F too, which no ASCII literal finds.
TEST(OneOfNeededTest, FoldedLettersBringTheirUnicodeForms) {
  std::vector<std::string> literals = OneOfNeeded("(?i)skip_me");
  EXPECT_THAT(literals, Contains("skip_me"));
  EXPECT_THAT(literals, Contains("\xE2\x84\xAA"));
  EXPECT_THAT(literals, Contains("\xC5\xBF"));
  EXPECT_THAT(OneOfNeeded("skip_me"), UnorderedElementsAreArray({"skip_me"}));
}

}  // namespace
}  // namespace mivo::tools
