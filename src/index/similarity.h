// Cosine similarity of embedding vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace mivo::index {

// (score, ok): ok is false when the lengths differ or are zero; the score is 0 when either vector
// has no length (all zeros).
std::pair<double, bool> CosineSimilarity(const std::vector<double>& a,
                                         const std::vector<double>& b);

// sqrt of the sum of squares, summed in index order.
double VectorNorm(const double* v, size_t n);

// The same score as CosineSimilarity for many vectors of the query's length at once, given their
// norms: out[i] = cosine of q and vs[i]. Every dot product is summed in index order like the
// single one, so the results are bit for bit equal; working on several vectors side by side only
// keeps the processor's adders busy.
void CosineScores(const std::vector<double>& q, const double* const* vs, const double* norms,
                  size_t count, double* out);

// A vector's approximation for ruling out entries before their exact score: the vector scaled
// to unit length and rounded to multiples of `scale` held as signed bytes (its codes), with
// `error`, a bound on the length of the difference that rounding made. For a unit query q,
// ApproxCosine differs from the exact cosine by at most error + ApproxSlack(n): the rounding
// bound, plus that of the float arithmetic.
struct Quantized {
  float scale = 0;
  float error = 0;
};

// Writes the codes of v (of norm `norm`) to codes[0, n); nothing, with the codes untouched, when
// the norm is zero, not finite, or so large or small that the exact score would lose range (no
// usable approximation).
std::optional<Quantized> Quantize(const double* v, size_t n, double norm, int8_t* codes);

// out[0, n) = v / norm as floats; false, with out untouched, when Quantize would find no
// approximation. This is the query's side of ApproxCosine.
bool UnitFloats(const double* v, size_t n, double norm, float* out);

// scale * (unit . codes), summed in floats.
double ApproxCosine(const float* unit, const int8_t* codes, size_t n, float scale);
// The bound on the float arithmetic of ApproxCosine and of UnitFloats, and on the rounding of
// the exact score, for vectors of n elements.
double ApproxSlack(size_t n);

}  // namespace mivo::index
