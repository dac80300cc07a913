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
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

TEST(BinaryEntryTest, ReadsBackExactly) {
  const Entry cases[] = {
      {"docs/a.md# A-0", "docs/a.md# A-0", "# A", {}},
      {"n", "", "", {0.1, -0.0, 1e-320, std::numeric_limits<double>::max(), -3}},
      {"bytes", "p", std::string("nul\0and\xff high", 14), {1}},
  };
  for (const Entry& e : cases) {
    std::string value = EncodeBinaryEntry(e, 123);
    auto back = DecodeBinaryEntry(e.Name, value, 123);
    ASSERT_TRUE(back.has_value()) << e.Name;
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
  std::string nan_element = good;
  double nan = NAN;
  std::memcpy(nan_element.data() + nan_element.size() - sizeof nan, &nan, sizeof nan);
  std::string huge_parent = good;
  huge_parent[9] = '\xff';  // the low byte of the Parent's size
  std::string other_version = good;
  other_version[0] = 1;
  // The norm sits just before the elements.
  const size_t norm_at = good.size() - 3 * sizeof(double) - sizeof(double);
  auto with_norm = [&](double norm) {
    std::string v = good;
    std::memcpy(v.data() + norm_at, &norm, sizeof norm);
    return v;
  };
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

}  // namespace
}  // namespace mivo::index
