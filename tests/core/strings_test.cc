#include "core/strings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace mivo {
namespace {

TEST(StringsTest, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    // want belongs to TrimSpace and want_right to TrimRightSpace, which leaves the front alone: "
    // a b \n" gives "a b" from the first and "  a b" from the second.
    std::string in, want, want_right;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b \n", "a b", "  a b"},
      {"\va\f", "a", "\va"},
      // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
      {"\u0085\u00a0a\u1680\u2000\u200a", "a", "\u0085\u00a0a"},
      {"\u2028\u2029\u202fa\u205f\u3000", "a", "\u2028\u2029\u202fa"},
      // Not white space: U+200B (zero width space), U+FEFF, NUL, é.
      {"\u200ba\ufeff", "\u200ba\ufeff", "\u200ba\ufeff"},
      {std::string("\0a\0", 3), std::string("\0a\0", 3), std::string("\0a\0", 3)},
      {" é ", "é", " é"},
      // Invalid UTF-8 stops trimming: a lone continuation byte, a cut U+00A0, a cut U+3000.
      {" \x80 ", "\x80", " \x80"},
      {"\xa0 a \xc2", "\xa0 a \xc2", "\xa0 a \xc2"},
      {"a \xe3\x80", "a \xe3\x80", "a \xe3\x80"},
      // Space right after a multi-byte letter.
      {"日本\u3000", "日本", "日本"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
    EXPECT_EQ(TrimRightSpace(c.in), c.want_right) << c.in;
  }
}

TEST(StringsTest, IsSpaceFollowsTheUnicodeWhiteSpaceList) {
  for (char32_t c :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
        U'\u2005', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(c)) << static_cast<uint32_t>(c);
  }
  // Near misses: U+180E, U+200B and U+FEFF are invisible or look like gaps but lack the
  // White_Space property, and so do the control characters U+001C and U+001F.
  for (char32_t c : {U'\0', U'a', U'\x1c', U'\x1f', U'\u00ad', U'\u180e', U'\u200b', U'\u2060',
                     U'\ufeff', U'\U0001f600'}) {
    EXPECT_FALSE(IsSpace(c)) << static_cast<uint32_t>(c);
  }
}

TEST(StringsTest, FieldsSplitAtRunsOfWhiteSpace) {
  struct Case {
    std::string in;
    // Quotes do not group, so 'x y' is split at its space. An invalid byte belongs to the field it
    // stands in.
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"go test ./...", {"go", "test", "./..."}},
      {"  a\t\tb\n", {"a", "b"}},
      {"a\u00a0b\u3000c", {"a", "b", "c"}},
      {"'x y' \"z\"", {"'x", "y'", "\"z\""}},
      {"\x80 é\xc2", {"\x80", "é\xc2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Fields(c.in), c.want) << c.in;
}

TEST(StringsTest, TrimCharsAndTrimSuffix) {
  struct Case {
    // chars is a set, not a sequence: any of its characters is removed from either end until
    // another one is met, so a quote inside the text survives.
    std::string in, chars, want;
  } trims[] = {
      {"`\"'fix: x'\"`", "`\"'", "fix: x"},
      {"\"\"a\"b\"", "\"", "a\"b"},
      {"\"\"", "\"", ""},
      {"", "\"", ""},
      {"abc", "", "abc"},
  };
  for (const Case& c : trims) EXPECT_EQ(TrimChars(c.in, c.chars), c.want) << c.in;
  struct SuffixCase {
    // The suffix is removed once at most, so "line\r\r" keeps one "\r".
    std::string in, suffix, want;
  } suffixes[] = {
      {"line\r", "\r", "line"}, {"line\r\r", "\r", "line\r"}, {"line", "\r", "line"},
      {"", "\r", ""},           {"abc", "", "abc"},
  };
  for (const SuffixCase& c : suffixes) EXPECT_EQ(TrimSuffix(c.in, c.suffix), c.want) << c.in;
}

TEST(StringsTest, AsciiLowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(AsciiLower("YES"), "yes");
  // "@" and "[" are the ASCII neighbours of A and Z, and "`" comes just before a, so a bound that
  // is off by one shows here.
  EXPECT_EQ(AsciiLower(" TrUe@[`Z"), " true@[`z");
  // U+212A, the Kelvin sign, has the ASCII letter k as its Unicode lower case and must still stay
  // as it is.
  EXPECT_EQ(AsciiLower("ÉÀ\u212a"), "ÉÀ\u212a");
  EXPECT_EQ(AsciiLower(""), "");
}

TEST(StringsTest, ReplaceAll) {
  struct Case {
    // Matches are taken from the left without overlap: in "aaa" the first two letters become "b"
    // and the last one stays. An empty old leaves the text unchanged.
    std::string in, old, with, want;
  } cases[] = {
      {"%d/%h/%d", "%d", "/home/u", "/home/u/%h//home/u"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},
      {"abc", "b", "", "ac"},
      {"", "a", "b", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceAll(c.in, c.old, c.with), c.want) << c.in;
}

}  // namespace
}  // namespace mivo
