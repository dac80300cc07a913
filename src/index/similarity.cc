#include "index/similarity.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>

namespace mivo::index {

namespace {

double Score(double dot, double norm_a, double norm_b) {
  if (norm_a == 0 || norm_b == 0) return 0;
  return dot / (norm_a * norm_b);
}

}  // namespace

std::pair<double, bool> CosineSimilarity(const std::vector<double>& a,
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

namespace {

// Outside this range the exact score itself may overflow or underflow, which no approximation of
// the true cosine would predict.
bool Approximable(double norm) { return norm >= 1e-150 && norm <= 1e150; }

// Past this length the rounding bound could exceed 1, which ApproxSlack does not allow for.
constexpr size_t kMaxApproxLength = 65536;

}  // namespace

std::optional<Quantized> Quantize(const double* v, size_t n, double norm, int8_t* codes) {
  if (!Approximable(norm) || n > kMaxApproxLength) return std::nullopt;
  double peak = 0;
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(v[i] / norm));
  if (peak == 0) return std::nullopt;
  const float scale = static_cast<float>(peak / 127);
  double squares = 0;
  for (size_t i = 0; i < n; ++i) {
    const double unit = v[i] / norm;
    const double code = std::clamp(std::nearbyint(unit / scale), -127.0, 127.0);
    codes[i] = static_cast<int8_t>(code);
    const double off = unit - static_cast<double>(scale) * code;
    squares += off * off;
  }
  // Rounded up, with room for the rounding of the sum itself: a bound, never an estimate.
  const float error = std::nextafter(static_cast<float>(std::sqrt(squares) * (1 + 1e-9)), INFINITY);
  return Quantized{scale, error};
}

bool UnitFloats(const double* v, size_t n, double norm, float* out) {
  if (!Approximable(norm) || n > kMaxApproxLength) return false;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i] / norm);
  return true;
}

double ApproxSlack(size_t n) {
  // The query's rounding to floats moves it by at most 2^-24 of its length; each product and
  // each of the at most n - 1 additions rounds by at most 2^-24 of the sum of the products'
  // sizes, which is below 2 as both vectors are of length at most 1 + 1. The exact score's own
  // rounding is smaller by far.
  return static_cast<double>(n + 4) * 0x1p-22;
}

namespace {

float DotBaseline(const float* a, const int8_t* codes, size_t n) {
  float sum[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t k = 0; k < 8; ++k) sum[k] += a[i + k] * static_cast<float>(codes[i + k]);
  }
  float total = ((sum[0] + sum[1]) + (sum[2] + sum[3])) + ((sum[4] + sum[5]) + (sum[6] + sum[7]));
  for (; i < n; ++i) total += a[i] * static_cast<float>(codes[i]);
  return total;
}

#if defined(__x86_64__)
// Sixteen elements at a time: the codes widened to integers and then to floats in registers.
[[gnu::target("avx2")]] float DotAvx2(const float* a, const int8_t* codes, size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i c0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i));
    const __m128i c1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i + 8));
    const __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c0));
    const __m256 hi = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c1));
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(a + i), lo));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), hi));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(s0, s1));
  float total = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
                ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; i < n; ++i) total += a[i] * static_cast<float>(codes[i]);
  return total;
}
#endif

}  // namespace

double ApproxCosine(const float* unit, const int8_t* codes, size_t n, float scale) {
  // Chosen once at run time (not by an ifunc, which sanitizer runtimes do not survive).
#if defined(__x86_64__)
  static const auto dot = __builtin_cpu_supports("avx2") ? DotAvx2 : DotBaseline;
#else
  constexpr auto dot = DotBaseline;
#endif
  return static_cast<double>(scale) * dot(unit, codes, n);
}

}  // namespace mivo::index
