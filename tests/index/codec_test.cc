/*
 * Pins down the JSON text of entries and checkpoints, exact where it is written and tolerant where
 * it is read. Encoding must give a fixed key order and the shortest number that reads back to the
 * same bits. Decoding an entry accepts other key orders, unknown keys and missing fields, but
 * wrong types, numbers out of range and cut-off text give an error.
 */
#include "index/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace mivo::index {
namespace {

TEST(CodecTest, EntryKeysInOrderAndNullVector) {
  EXPECT_EQ(EncodeEntry(Entry{"docs/a.md# A-0", "docs/a.md# A-0", "# A", {}}),
            R"({"Name":"docs/a.md# A-0","Parent":"docs/a.md# A-0","Content":"# A","Vector":null})");
  EXPECT_EQ(EncodeEntry(Entry{"n", "p", "line 1\n\"q\"", {0.5, -2, 0, 1e-7, 0.1, 1e21, -0.0}}),
            R"({"Name":"n","Parent":"p","Content":"line 1\n\"q\"",)"
            R"("Vector":[0.5,-2,0,1e-07,0.1,1e+21,-0.0]})");
}

TEST(CodecTest, NumbersReadBackExactly) {
  // The fixed seed repeats the same numbers on each run. The exponent i % 40 - 20 runs from -20 to
  // 19, so the 2000 values spread over about 40 orders of magnitude.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1, 1);
  Entry e{"n", "p", "c", {}};
  for (int i = 0; i < 2000; ++i) e.Vector.push_back(unit(rng) * std::pow(10.0, i % 40 - 20));
  e.Vector.push_back(std::numeric_limits<double>::max());
  e.Vector.push_back(std::numeric_limits<double>::denorm_min());
  e.Vector.push_back(123456789012345.0);
  std::string text = EncodeEntry(e);
  auto back = DecodeEntry(text);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // decoded entry.
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_EQ(back->Vector.size(), e.Vector.size());
  for (size_t i = 0; i < e.Vector.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint64_t>(back->Vector[i]), std::bit_cast<uint64_t>(e.Vector[i])) << i;
  }
  // Shortest form: no padding digits.
  EXPECT_EQ(EncodeEntry(Entry{"", "", "", {0.3}}),
            R"({"Name":"","Parent":"","Content":"","Vector":[0.3]})");
}

TEST(CodecTest, InvalidUtf8IsReplacedNotFatal) {
  // The byte 0xff occurs in no valid UTF-8. It comes back as U+FFFD, the three bytes EF BF BD.
  std::string text = EncodeEntry(Entry{"n", "p", "bad \xff byte", {}});
  auto back = DecodeEntry(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Content, "bad \xEF\xBF\xBD byte");
}

TEST(CodecTest, DecodesTolerantShapes) {
  auto e = DecodeEntry(R"({"Vector":[1,2.5],"Name":"x","Extra":true})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (Entry{"x", "", "", {1, 2.5}}));
  auto empty = DecodeEntry(R"({"Name":"x","Vector":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Vector.empty());
}

TEST(CodecTest, RejectsBadEntryValues) {
  // A null inside the vector is refused, though null for the whole vector stands for an empty one.
  // 1e999 is too large for a double.
  for (const char* value : {"", "not json", "[1,2]", R"({"Name":5})", R"({"Content":["x"]})",
                            R"({"Vector":"1,2"})", R"({"Vector":[1,"2"]})",
                            R"({"Vector":[1,null]})", R"({"Vector":[1e999]})", R"({"Name":"x")"}) {
    auto e = DecodeEntry(value);
    EXPECT_FALSE(e.has_value()) << value;
  }
}

TEST(CodecTest, CheckpointForm) {
  // 250 ns are 0.000000250 s, and the text drops the trailing zero.
  Time t{std::chrono::seconds{1709622489} + std::chrono::nanoseconds{250}};
  std::string text = EncodeCheckpoint(Checkpoint{"docs/a.md", t});
  EXPECT_EQ(text, R"({"name":"docs/a.md","last_modified":"2024-03-05T07:08:09.00000025Z"})");
  auto back = DecodeCheckpoint(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (Checkpoint{"docs/a.md", t}));

  // 08:08:09 at +01:00 is 07:08:09 UTC.
  auto zoned = DecodeCheckpoint(R"({"name":"a","last_modified":"2024-03-05T08:08:09+01:00"})");
  ASSERT_TRUE(zoned.has_value());
  EXPECT_EQ(zoned->LastModified, Time{std::chrono::seconds{1709622489}});

  for (const char* value : {"{", R"({"name":"a"})", R"({"name":"a","last_modified":5})",
                            R"({"name":"a","last_modified":"yesterday"})"}) {
    EXPECT_FALSE(DecodeCheckpoint(value).has_value()) << value;
  }
}

}  // namespace
}  // namespace mivo::index
