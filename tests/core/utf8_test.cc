#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace mivo {
namespace {

TEST(Utf8Test, DecodeCodePointsReplacesEachInvalidByte) {
  struct Case {
    std::string in;
    std::u32string want;
  } cases[] = {
      {"", U""},
      {"a é日😀", U"a é日😀"},
      {"a\x80z", U"a\uFFFDz"},
      {"\xe6\x97", U"\uFFFD\uFFFD"},            // a three-byte sequence cut after two
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeCodePoints(c.in), c.want) << c.in;
}

// The ASCII fast path skips whole blocks; text that ends exactly at a block's end once read as
// invalid (found by the fuzzer: 32 ASCII bytes of an event's data).
TEST(Utf8Test, ValidityDoesNotDependOnLengthOrWhereTheBadByteSits) {
  for (size_t n = 0; n <= 100; ++n) {
    std::string ascii(n, 'a');
    EXPECT_TRUE(IsValidUtf8(ascii)) << n << " ASCII bytes";
    EXPECT_TRUE(IsValidUtf8(ascii + "\xc3\xa9")) << n << " ASCII bytes and an e acute";
    for (size_t at = 0; at < n; ++at) {
      std::string bad = ascii;
      bad[at] = '\xc3';  // a lead byte with no continuation
      EXPECT_FALSE(IsValidUtf8(bad)) << "bad byte at " << at << " of " << n;
    }
  }
}

}  // namespace
}  // namespace mivo
