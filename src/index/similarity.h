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

}  // namespace mivo::index
