#include "index/similarity.h"

#include <cmath>
#include <cstring>

namespace mivo::index {

namespace {

double Score(double dot, double norm_a, double norm_b) {
  if (norm_a == 0 || norm_b == 0) return 0;
  return dot / (norm_a * norm_b);
}

}  // namespace

std::pair<double, bool> cosineSimilarity(const std::vector<double>& a,
                                         const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return {0, false};
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0 || nb == 0) return {0, true};
  return {dot / (std::sqrt(na) * std::sqrt(nb)), true};
}

double VectorNorm(const double* v, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += v[i] * v[i];
  return std::sqrt(sum);
}

void CosineScores(const std::vector<double>& q, const double* const* vs, const double* norms,
                  size_t count, double* out) {
  const size_t n = q.size();
  const double* qp = q.data();
  const double qn = VectorNorm(qp, n);
  constexpr size_t kLanes = 4;
  size_t k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    const double *v0 = vs[k], *v1 = vs[k + 1], *v2 = vs[k + 2], *v3 = vs[k + 3];
    double d0 = 0, d1 = 0, d2 = 0, d3 = 0;
    for (size_t i = 0; i < n; ++i) {
      const double x = qp[i];
      d0 += x * v0[i];
      d1 += x * v1[i];
      d2 += x * v2[i];
      d3 += x * v3[i];
    }
    out[k] = Score(d0, qn, norms[k]);
    out[k + 1] = Score(d1, qn, norms[k + 1]);
    out[k + 2] = Score(d2, qn, norms[k + 2]);
    out[k + 3] = Score(d3, qn, norms[k + 3]);
  }
  for (; k < count; ++k) {
    double d = 0;
    for (size_t i = 0; i < n; ++i) d += qp[i] * vs[k][i];
    out[k] = Score(d, qn, norms[k]);
  }
}

bool UnitFloats(const double* v, size_t n, double norm, float* out) {
  // Outside this range the exact score itself may overflow or underflow, which no approximation
  // of the true cosine would predict.
  if (!(norm >= 1e-150 && norm <= 1e150)) return false;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i] / norm);
  return true;
}

namespace {

// Eight floats at a time: the compiler maps this onto whatever vector unit the function that
// inlines it is built for.
[[gnu::always_inline]] inline float DotBody(const float* a, const float* b, size_t n) {
  typedef float V8 __attribute__((vector_size(32)));
  V8 s0{}, s1{}, s2{}, s3{};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    V8 x[4], y[4];
    std::memcpy(x, a + i, sizeof x);
    std::memcpy(y, b + i, sizeof y);
    s0 += x[0] * y[0];
    s1 += x[1] * y[1];
    s2 += x[2] * y[2];
    s3 += x[3] * y[3];
  }
  V8 s = (s0 + s1) + (s2 + s3);
  float sum = 0;
  for (int k = 0; k < 8; ++k) sum += s[k];
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float DotBaseline(const float* a, const float* b, size_t n) { return DotBody(a, b, n); }

[[gnu::target("avx2")]] float DotAvx2(const float* a, const float* b, size_t n) {
  return DotBody(a, b, n);
}

}  // namespace

float ApproxDot(const float* a, const float* b, size_t n) {
  // Chosen once at run time (not by an ifunc, which sanitizer runtimes do not survive).
  static const auto dot = __builtin_cpu_supports("avx2") ? DotAvx2 : DotBaseline;
  return dot(a, b, n);
}

}  // namespace mivo::index
