/*
 * Checks times against their text in both directions: formatting gives UTC with no needless zeros,
 * and parsing gives back the same instant to the nanosecond, accepts other offsets and refuses
 * malformed text.
 */
#include "index/time_text.h"

#include <gtest/gtest.h>

namespace mivo::index {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two parts are added, so a time before 1970 takes a negative second and a positive fraction:
// At(-1, 500000000) is half a second before the epoch, 23:59:59.5.
Time At(int64_t secs, int64_t ns = 0) { return Time{seconds{secs} + nanoseconds{ns}}; }

TEST(TimeTextTest, FormatsUtcWithTrimmedFraction) {
  struct Case {
    Time t;
    std::string text;
  } cases[] = {
      {At(0), "1970-01-01T00:00:00Z"},
      {At(1709622489), "2024-03-05T07:08:09Z"},
      {At(1709622489, 120000000), "2024-03-05T07:08:09.12Z"},
      {At(1709622489, 1), "2024-03-05T07:08:09.000000001Z"},
      {At(1709622489, 123456789), "2024-03-05T07:08:09.123456789Z"},
      {At(-1, 500000000), "1969-12-31T23:59:59.5Z"},
      {At(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.text);
    auto back = ParseTime(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

// The offset is subtracted to reach UTC: 08:08:09 less +01:00 is 07:08:09, and 02:38:09.5 less
// -04:30 is 07:08:09.5.
TEST(TimeTextTest, ParsesOffsetsAsTheSameInstant) {
  struct Case {
    std::string text;
    Time t;
  } cases[] = {
      {"2024-03-05T08:08:09+01:00", At(1709622489)},
      {"2024-03-05T02:38:09.5-04:30", At(1709622489, 500000000)},
      {"2024-03-05t07:08:09z", At(1709622489)},
      // Digits past nanoseconds are dropped.
      {"2024-03-05T07:08:09.1234567891Z", At(1709622489, 123456789)},
  };
  for (const Case& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

// The years 9999 and 1000 are well formed but lie outside a 64-bit count of nanoseconds from 1970,
// about 1677 to 2262.
TEST(TimeTextTest, RejectsMalformedText) {
  for (const char* text :
       {"", "2024-03-05", "2024-03-05T07:08:09", "2024-03-05 07:08:09Z", "2024-13-05T07:08:09Z",
        "2023-02-29T07:08:09Z", "2024-03-05T24:00:00Z", "2024-03-05T07:08:09.Z",
        "2024-03-05T07:08:09+0100", "2024-03-05T07:08:09Zjunk", "9999-12-31T23:59:59Z",
        "1000-01-01T00:00:00Z", "２024-03-05T07:08:09Z"}) {
    auto t = ParseTime(text);
    EXPECT_FALSE(t.has_value()) << text;
  }
}

}  // namespace
}  // namespace mivo::index
