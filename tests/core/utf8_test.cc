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

}  // namespace
}  // namespace mivo
