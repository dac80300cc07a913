#include "index/similarity.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

namespace mivo::index {
namespace {

TEST(SimilarityTest, CosineCases) {
  struct Case {
    std::vector<double> a, b;
    double score;
    bool ok;
  } cases[] = {
      {{1, 0}, {1, 0}, 1, true},     {{1, 0}, {0, 1}, 0, true}, {{1, 2}, {-1, -2}, -1, true},
      {{3, 4}, {6, 8}, 1, true},     {{0, 0}, {1, 1}, 0, true}, {{1, 1}, {0, 0}, 0, true},
      {{1, 2}, {1, 2, 3}, 0, false}, {{}, {}, 0, false},
  };
  for (const Case& c : cases) {
    auto [score, ok] = cosineSimilarity(c.a, c.b);
    EXPECT_EQ(ok, c.ok);
    EXPECT_NEAR(score, c.score, 1e-12);
  }
}

TEST(SimilarityTest, BatchedScoresEqualSingleScoresBitForBit) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> dist;
  const size_t dim = 97;
  std::vector<double> q(dim);
  for (double& x : q) x = dist(rng);
  // 11 vectors: two full groups of four and a remainder; one all zeros.
  std::vector<std::vector<double>> vs(11, std::vector<double>(dim));
  for (size_t k = 0; k < vs.size(); ++k) {
    if (k == 5) continue;
    for (double& x : vs[k]) x = dist(rng);
  }
  std::vector<const double*> ptrs;
  std::vector<double> norms;
  for (const auto& v : vs) {
    ptrs.push_back(v.data());
    norms.push_back(VectorNorm(v.data(), v.size()));
  }
  std::vector<double> out(vs.size());
  CosineScores(q, ptrs.data(), norms.data(), vs.size(), out.data());
  for (size_t k = 0; k < vs.size(); ++k) {
    auto [score, ok] = cosineSimilarity(q, vs[k]);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::bit_cast<uint64_t>(out[k]), std::bit_cast<uint64_t>(score)) << k;
  }
  EXPECT_EQ(out[5], 0);
}

}  // namespace
}  // namespace mivo::index
