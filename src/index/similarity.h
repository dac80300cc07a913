// Cosine similarity of embedding vectors.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace mivo::index {

// (score, ok): ok is false when the lengths differ or are zero; the score is 0 when either vector
// has no length (all zeros).
std::pair<double, bool> cosineSimilarity(const std::vector<double>& a,
                                         const std::vector<double>& b);

// sqrt of the sum of squares, summed in index order.
double VectorNorm(const double* v, size_t n);

// The same score as cosineSimilarity for many vectors of the query's length at once, given their
// norms: out[i] = cosine of q and vs[i]. Every dot product is summed in index order like the
// single one, so the results are bit for bit equal; working on several vectors side by side only
// keeps the processor's adders busy.
void CosineScores(const std::vector<double>& q, const double* const* vs, const double* norms,
                  size_t count, double* out);

// An approximate cosine: both vectors scaled to unit length and held as floats.
// Their dot product differs from the exact cosine by less than kApproxError (the rounding of n
// floats adds at most about n * 2^-24 relative to the product of the norms, 5e-5 for 768
// dimensions), so it can rule out entries that cannot reach the top without computing them
// exactly.
inline constexpr double kApproxError = 1e-3;

// out[0, n) = v / norm as floats; false, with out untouched, when the norm is zero, not finite,
// or so large or small that the exact score would lose range (no usable approximation).
bool UnitFloats(const double* v, size_t n, double norm, float* out);
float ApproxDot(const float* a, const float* b, size_t n);

}  // namespace mivo::index
