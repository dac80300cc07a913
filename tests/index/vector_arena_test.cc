#include "index/vector_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace mivo::index {
namespace {

// Pieces of many sizes, some larger than a block: each aligned, none overlapping another, and
// each still readable after the arena and every other piece are gone.
TEST(VectorArenaTest, PiecesAreAlignedApartAndOutliveTheArena) {
  const size_t sizes[] = {0, 1, 3, 768, 1536, 8192, 100000, 768, 5};
  std::vector<std::shared_ptr<double[]>> pieces;
  std::vector<size_t> lengths;
  {
    VectorArena arena;
    for (int round = 0; round < 200; ++round) {
      for (size_t n : sizes) {
        std::shared_ptr<double[]> p = arena.Array<double>(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p.get()) % 32, 0u) << n;
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<double>(pieces.size()) + i * 1e-9;
        pieces.push_back(std::move(p));
        lengths.push_back(n);
      }
    }
    std::shared_ptr<int8_t[]> f = arena.Array<int8_t>(7);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.get()) % 32, 0u);
  }
  // Ranges apart: sorted by start, each ends before the next begins.
  std::vector<std::pair<const double*, size_t>> ranges;
  for (size_t k = 0; k < pieces.size(); ++k) ranges.emplace_back(pieces[k].get(), lengths[k]);
  std::sort(ranges.begin(), ranges.end());
  for (size_t k = 1; k < ranges.size(); ++k) {
    EXPECT_LE(ranges[k - 1].first + ranges[k - 1].second, ranges[k].first) << k;
  }
  // Keep only every seventh piece alive; they read back what was written.
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (k % 7 != 0) pieces[k].reset();
  }
  for (size_t k = 0; k < pieces.size(); k += 7) {
    for (size_t i = 0; i < lengths[k]; ++i) {
      ASSERT_EQ(pieces[k][i], static_cast<double>(k) + i * 1e-9) << k << " " << i;
    }
  }
}

}  // namespace
}  // namespace mivo::index
