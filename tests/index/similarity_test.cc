/*
 * Checks cosine similarity in three forms: one pair at a time, many vectors against one query, and
 * an approximation on small integer codes. The single-pair function is the reference for the other
 * two: batched scores must match it exactly, approximate ones within a stated bound. Callers
 * compute norms first with VectorNorm and pass them on to the batch, to Quantize for a stored
 * vector and to UnitFloats for a query. ApproxCosine then combines the codes, their scale and the
 * query's floats.
 */
#include "index/similarity.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <random>

namespace mivo::index {
namespace {

// The flag tells "no score" from "score 0": different lengths or two empty vectors give false,
// while an all-zero vector is valid and scores 0. For {3, 4} and {6, 8} the dot product 50 over
// the norms 5 and 10 gives 1.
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
    auto [score, ok] = CosineSimilarity(c.a, c.b);
    EXPECT_EQ(ok, c.ok);
    EXPECT_NEAR(score, c.score, 1e-12);
  }
}

TEST(SimilarityTest, BatchedScoresEqualSingleScoresBitForBit) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> dist;
  // An odd length: 97 is 3 * 32 + 1, so one element is left over after groups of 2, 4, 8, 16 or
  // 32.
  const size_t dim = 97;
  std::vector<double> q(dim);
  for (double& x : q) x = dist(rng);
  // 11 vectors: two full groups of four and a remainder; one all zeros.
  std::vector<std::vector<double>> vs(11, std::vector<double>(dim));
  for (size_t k = 0; k < vs.size(); ++k) {
    // Vector 5 keeps its zeros and sits in the second group of four, so a zero norm is handled
    // beside ordinary ones.
    if (k == 5) continue;
    for (double& x : vs[k]) x = dist(rng);
  }
  std::vector<const double*> ptrs;
  std::vector<double> norms;
  for (const auto& v : vs) {
    // These pointers refer to the buffers inside vs, which must not be resized until the scores
    // are computed.
    ptrs.push_back(v.data());
    norms.push_back(VectorNorm(v.data(), v.size()));
  }
  std::vector<double> out(vs.size());
  CosineScores(q, ptrs.data(), norms.data(), vs.size(), out.data());
  for (size_t k = 0; k < vs.size(); ++k) {
    auto [score, ok] = CosineSimilarity(q, vs[k]);
    ASSERT_TRUE(ok);
    // Comparing bit patterns allows no rounding difference and even tells 0.0 from -0.0, so both
    // paths must round alike.
    EXPECT_EQ(std::bit_cast<uint64_t>(out[k]), std::bit_cast<uint64_t>(score)) << k;
  }
  EXPECT_EQ(out[5], 0);
}

// The approximation's bound holds for vectors of every shape: dense, sparse, one large element,
// a wide range of sizes, lengths that fill the vector unit exactly or leave a remainder.
TEST(SimilarityTest, ApproximateCosineIsWithinItsBoundOfTheExactOne) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::uniform_int_distribution<int> exponent(-30, 30);
  using Maker = std::function<double(size_t)>;
  // Makers get the element's index so that a shape can depend on position. With length 1 the
  // sparse maker yields only index 0, which is zero, and that gives the zero-norm case handled
  // below.
  const std::pair<const char*, Maker> shapes[] = {
      {"normal", [&](size_t) { return normal(rng); }},
      {"uniform", [&](size_t) { return uniform(rng); }},
      {"sparse", [&](size_t i) { return i % 17 == 3 ? normal(rng) : 0.0; }},
      {"one spike", [&](size_t i) { return i == 5 ? 1e3 : normal(rng) * 1e-3; }},
      {"wide range", [&](size_t) { return std::ldexp(uniform(rng), exponent(rng)); }},
      {"tiny", [&](size_t) { return normal(rng) * 1e-140; }},
  };
  for (size_t n : {1, 7, 8, 31, 32, 33, 768, 1536}) {
    for (const auto& [name, make] : shapes) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(n));
      double worst = 0;
      for (int round = 0; round < 20; ++round) {
        std::vector<double> v(n), q(n);
        for (size_t i = 0; i < n; ++i) v[i] = make(i);
        // In rounds 0, 4, 8, 12 and 16 the query is the stored vector plus small noise, which for
        // shapes with larger elements tests scores near 1. Independent vectors alone would mostly
        // score near 0 when they are long.
        for (size_t i = 0; i < n; ++i) q[i] = round % 4 == 0 ? v[i] + normal(rng) * 1e-3 : make(i);
        const double norm = VectorNorm(v.data(), n);
        std::vector<int8_t> codes(n);
        auto approx = Quantize(v.data(), n, norm, codes.data());
        std::vector<float> unit(n);
        const bool query_ok = UnitFloats(q.data(), n, VectorNorm(q.data(), n), unit.data());
        // A zero vector has no direction to encode, so Quantize must decline. The query is not
        // checked in this case, as it may be zero too.
        if (norm == 0) {
          EXPECT_FALSE(approx.has_value());
          continue;
        }
        ASSERT_TRUE(approx.has_value());
        ASSERT_TRUE(query_ok);
        // Rounding moves each element by at most half a step, and the bound says so.
        EXPECT_LE(approx->error, std::sqrt(static_cast<double>(n)) * approx->scale / 2 * 1.0001);
        auto [exact, ok] = CosineSimilarity(q, v);
        ASSERT_TRUE(ok);
        const double off =
            std::fabs(ApproxCosine(unit.data(), codes.data(), n, approx->scale) - exact);
        // The error from Quantize covers rounding the stored vector to codes. ApproxSlack depends
        // on the length alone and is allowed on top of it.
        EXPECT_LE(off, approx->error + ApproxSlack(n));
        worst = std::max(worst, off);
      }
      // Useful as well as sound: close enough to rule out most entries of a large index.
      EXPECT_LT(worst, 0.05);
    }
  }
}

TEST(SimilarityTest, NoApproximationWhereTheExactScoreLosesRange) {
  // Besides the zero and empty vectors, these have norms near 1e-151 and 1e151, whose squares,
  // 1e-302 and 1e302, lie close to the ends of double's range. The "tiny" shape above, around
  // 1e-140, must still be accepted.
  const std::vector<std::vector<double>> cases = {{0, 0, 0}, {1e-151, 0}, {1e151, 1}, {}};
  for (const auto& v : cases) {
    // The fill value reveals writes: a refused Quantize must leave the caller's codes untouched.
    std::vector<int8_t> codes(v.size(), 42);
    std::vector<float> unit(v.size(), 42);
    const double norm = VectorNorm(v.data(), v.size());
    EXPECT_FALSE(Quantize(v.data(), v.size(), norm, codes.data()).has_value()) << norm;
    EXPECT_FALSE(UnitFloats(v.data(), v.size(), norm, unit.data())) << norm;
    EXPECT_EQ(codes, std::vector<int8_t>(v.size(), 42));
  }
}

}  // namespace
}  // namespace mivo::index
