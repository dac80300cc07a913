/*
 * Checks that the binary forms of an entry, of its summary and of a snapshot of many summaries
 * read back what was encoded, and that a damaged or stale value gives no result instead of a wrong
 * one. The refusal tests share one pattern: encode a good value, overwrite, cut or extend copies
 * of it, then parse each copy. The good value is parsed first, so that a refusal can be put down
 * to the damage. The offsets used here spell out parts of the stored layout, so a change of layout
 * has to change them too.
 */
#include "index/binary_entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "index/similarity.h"

namespace mivo::index {
namespace {

// Equal down to the bits, so that -0.0 and 0.0 differ.
bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  // The empty case is settled before memcmp, since data() of an empty vector may be null and
  // memcmp must not be given a null pointer even for zero bytes.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

TEST(BinaryEntryTest, ReadsBackExactly) {
  // The second case holds a negative zero, a subnormal and the largest double, which a detour
  // through text or arithmetic could change. The third content is 14 bytes long: the 13 written
  // ones and the literal's own terminator. It thus has a NUL inside and another at its end, so its
  // size has to come from a stored length.
  const Entry cases[] = {
      {"docs/a.md# A-0", "docs/a.md# A-0", "# A", {}},
      {"n", "", "", {0.1, -0.0, 1e-320, std::numeric_limits<double>::max(), -3}},
      {"bytes", "p", std::string("nul\0and\xff high", 14), {1}},
  };
  for (const Entry& e : cases) {
    std::string value = EncodeBinaryEntry(e, 123);
    auto back = DecodeBinaryEntry(e.Name, value, 123);
    ASSERT_TRUE(back.has_value()) << e.Name;
    // For doubles == takes -0.0 and 0.0 as equal, so the bits are compared as well.
    EXPECT_EQ(*back, e);
    EXPECT_TRUE(SameBits(back->Vector, e.Vector)) << e.Name;
    auto view = ParseBinaryEntry(value, 123);
    ASSERT_TRUE(view.has_value()) << e.Name;
    EXPECT_EQ(view->dim, e.Vector.size());
    // The stored norm is the one the loader would otherwise compute.
    double norm = VectorNorm(e.Vector.data(), e.Vector.size());
    EXPECT_EQ(std::memcmp(&view->norm, &norm, sizeof norm), 0) << e.Name;
  }
}

TEST(BinaryEntryTest, DamagedOrStaleValueIsNoCopy) {
  const Entry e{"k", "parent", "content", {0.5, -2, 7}};
  const std::string good = EncodeBinaryEntry(e, 40);
  // The elements end the value, so its last eight bytes are the third element, the 7, which
  // becomes NaN here.
  std::string nan_element = good;
  double nan = NAN;
  std::memcpy(nan_element.data() + nan_element.size() - sizeof nan, &nan, sizeof nan);
  std::string huge_parent = good;
  huge_parent[9] = '\xff';  // the low byte of the Parent's size
  std::string other_version = good;
  other_version[0] = 1;
  // The norm sits just before the elements.
  const size_t norm_at = good.size() - 3 * sizeof(double) - sizeof(double);
  // With three elements the norm begins 32 bytes before the end: 24 bytes of elements and 8 of its
  // own. The value keeps its length, so a refusal must come from looking at the norm itself.
  auto with_norm = [&](double norm) {
    std::string v = good;
    std::memcpy(v.data() + norm_at, &norm, sizeof norm);
    return v;
  };
  // Each case pairs stored bytes with the size of the JSON value they are checked against. The
  // last one passes undamaged bytes with 41 in place of 40: a differing JSON size is what marks a
  // copy as stale.
  struct Case {
    const char* what;
    std::string value;
    size_t json_size;
  } cases[] = {
      {"empty", "", 40},
      {"one byte short", good.substr(0, good.size() - 1), 40},
      {"one byte over", good + "x", 40},
      {"header only", good.substr(0, 9), 40},
      {"another format version", other_version, 40},
      {"a size beyond the value", huge_parent, 40},
      {"a non-finite element", nan_element, 40},
      {"a negative norm", with_norm(-1), 40},
      {"a NaN norm", with_norm(NAN), 40},
      {"made from another JSON value", good, 41},
  };
  ASSERT_TRUE(DecodeBinaryEntry("k", good, 40).has_value());
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeBinaryEntry("k", c.value, c.json_size).has_value()) << c.what;
  }
}

TEST(EntrySummaryTest, HoldsTheTextsNormAndApproximation) {
  // The square of 1e200 would be 1e400, beyond the range of a double.
  const Entry cases[] = {
      {"no vector", "p", "# A", {}},
      {"zeros", "", "", {0, -0.0, 0}},  // no approximation
      {"too large to approximate", "p", "x", {1e200, 1}},
      {"bytes", "p", std::string("nul\0and\xff high", 14), {0.1, -0.0, 1e-320, -3, 2.5}},
  };
  for (const Entry& e : cases) {
    SCOPED_TRACE(e.Name);
    std::string value = EncodeEntrySummary(e, 77);
    auto view = ParseEntrySummary(value, 77);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->parent, e.Parent);
    EXPECT_EQ(view->content, e.Content);
    EXPECT_EQ(view->dim, e.Vector.size());
    const double norm = VectorNorm(e.Vector.data(), e.Vector.size());
    EXPECT_EQ(std::memcmp(&view->norm, &norm, sizeof norm), 0);
    // Quantize is run again on the same elements and norm, so the stored scale, error and codes
    // must equal a fresh result. The buffer is sized first because it receives one code per
    // element.
    std::vector<int8_t> codes(e.Vector.size());
    auto approx = Quantize(e.Vector.data(), e.Vector.size(), norm, codes.data());
    ASSERT_EQ(view->approx.has_value(), approx.has_value());
    if (!approx) continue;
    EXPECT_EQ(view->approx->scale, approx->scale);
    EXPECT_EQ(view->approx->error, approx->error);
    EXPECT_EQ(std::vector<int8_t>(view->codes, view->codes + view->dim), codes);
  }
}

TEST(EntrySummaryTest, DamagedOrStaleValueIsNoSummary) {
  const Entry e{"k", "parent", "content", {0.5, -2, 7}};
  const std::string good = EncodeEntrySummary(e, 40);
  // The other shape of a valid summary, without an approximation because the vector is empty. It
  // is the base for the case with a stray byte after the flag.
  const std::string without = EncodeEntrySummary(Entry{"k", "p", "c", {}}, 40);
  // The scale and the error sit just before the three codes.
  const size_t scale_at = good.size() - 3 - 2 * sizeof(float);
  // scale_at lies 11 bytes before the end, 8 for the two floats and 3 for the codes, so scale_at +
  // 4 is where the error starts.
  auto with_float = [&](size_t at, float v) {
    std::string s = good;
    std::memcpy(s.data() + at, &v, sizeof v);
    return s;
  };
  std::string other_version = good;
  other_version[0] = 2;
  std::string bad_flag = good;
  // The byte before the scale tells whether an approximation follows, and 2 is not a value the
  // parser knows.
  bad_flag[scale_at - 1] = 2;
  struct Case {
    const char* what;
    std::string value;
    size_t json_size;
  } cases[] = {
      {"empty", "", 40},
      {"one byte short", good.substr(0, good.size() - 1), 40},
      {"one byte over", good + "x", 40},
      {"bytes after no approximation", without + "x", 40},
      {"another format version", other_version, 40},
      {"an unknown approximation flag", bad_flag, 40},
      {"a zero scale", with_float(scale_at, 0), 40},
      {"a NaN scale", with_float(scale_at, NAN), 40},
      {"a negative error", with_float(scale_at + 4, -1), 40},
      {"an infinite error", with_float(scale_at + 4, INFINITY), 40},
      {"made from another JSON value", good, 39},
  };
  ASSERT_TRUE(ParseEntrySummary(good, 40).has_value());
  ASSERT_TRUE(ParseEntrySummary(without, 40).has_value());
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseEntrySummary(c.value, c.json_size).has_value()) << c.what;
  }
}

TEST(SnapshotTest, ReadsBackEveryEntryInKeyOrderAndRefusesDamage) {
  const std::string a = EncodeEntrySummary(Entry{"a", "p", "alpha", {1, 2, 3}}, 10);
  const std::string b = EncodeEntrySummary(Entry{"b", "p", "beta", {}}, 20);
  // Takes the summary by reference: the view's codes are a pointer, and one into a local copy
  // would dangle once the lambda returned. value() throws if the summary does not parse, which
  // ends the test.
  auto view = [](const std::string& summary, size_t json_size) {
    return ParseEntrySummary(summary, json_size).value();
  };
  const std::string good = EncodeSnapshot({{"a", view(a, 10)}, {"b", view(b, 20)}});
  auto items = ParseSnapshot(good);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].first, "a");
  EXPECT_EQ((*items)[0].second.content, "alpha");
  EXPECT_EQ((*items)[0].second.json_size, 10u);
  EXPECT_EQ(std::vector<int8_t>((*items)[0].second.codes, (*items)[0].second.codes + 3),
            std::vector<int8_t>(view(a, 10).codes, view(a, 10).codes + 3));
  EXPECT_EQ((*items)[1].first, "b");
  EXPECT_FALSE((*items)[1].second.approx.has_value());
  // A snapshot of no entries is valid, unlike the zero-length string in the cases below.
  ASSERT_TRUE(ParseSnapshot(EncodeSnapshot({})).has_value());

  // The encoder writes the items in the order given, so it can make the two badly ordered
  // snapshots itself. The parser wants strictly rising keys: b before a is refused, and so is a
  // followed by a.
  struct Case {
    const char* what;
    std::string value;
  } cases[] = {
      {"empty", ""},
      {"another format version", "\x09" + good.substr(1)},
      {"cut short", good.substr(0, good.size() - 1)},
      {"a byte over", good + "x"},
      {"keys out of order", EncodeSnapshot({{"b", view(b, 20)}, {"a", view(a, 10)}})},
      {"a key twice", EncodeSnapshot({{"a", view(a, 10)}, {"a", view(a, 10)}})},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseSnapshot(c.value).has_value()) << c.what;
}

}  // namespace
}  // namespace mivo::index
