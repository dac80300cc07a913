#include "tools/literal_finder.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mivo::tools {

namespace {

// Bytes of source code and prose from the most to the least common, roughly; the rest is rarer
// still. Letters stand for both cases.
constexpr std::string_view kCommonBytes =
    " e\nt_asrionlc(),;d=u\tp*m-f>h.\"gb{}/x0yk:v1w&[]#2'<!+|q3j\\48z%@56$79^~`?";

size_t Commonness(char c, bool fold_case) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  size_t at = kCommonBytes.find(c);
  size_t rank = at == std::string_view::npos ? 0 : 2 * (kCommonBytes.size() - at);
  // A letter matched in one case only is about half as common.
  if (!fold_case && c >= 'a' && c <= 'z' && rank > 0) rank -= 1;
  return rank;
}

bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }

// The bits that are ignored when a byte of the text is compared with byte `c` of the literal.
uint8_t FoldMask(char c, bool fold_case) { return fold_case && IsLowerLetter(c) ? 0x20 : 0; }

}  // namespace

LiteralFinder::LiteralFinder(std::string literal, bool fold_case)
    : literal_(std::move(literal)), fold_case_(fold_case) {
  for (size_t i = 1; i < literal_.size(); ++i) {
    if (Commonness(literal_[i], fold_case_) < Commonness(literal_[rare1_], fold_case_)) {
      rare1_ = i;
    }
  }
  rare2_ = rare1_;
  for (size_t i = 0; i < literal_.size(); ++i) {
    if (i != rare1_ && (rare2_ == rare1_ || Commonness(literal_[i], fold_case_) <
                                                Commonness(literal_[rare2_], fold_case_))) {
      rare2_ = i;
    }
  }
}

bool LiteralFinder::MatchesAt(const char* at) const {
  if (!fold_case_) return std::memcmp(at, literal_.data(), literal_.size()) == 0;
  for (size_t i = 0; i < literal_.size(); ++i) {
    char c = at[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != literal_[i]) return false;
  }
  return true;
}

size_t LiteralFinder::Find(std::string_view text, size_t from) const {
  size_t n = literal_.size();
  if (n == 0) return from <= text.size() ? from : std::string_view::npos;
  if (text.size() < n || from > text.size() - n) return std::string_view::npos;
  const char* begin = text.data();
  const char* p = begin + from;
  const char* last = begin + text.size() - n;  // the last place the literal can start
  uint8_t mask1 = FoldMask(literal_[rare1_], fold_case_);
  uint8_t mask2 = FoldMask(literal_[rare2_], fold_case_);
  // Where the rarest byte has one form, the C library's memchr (wider than SSE2 where the CPU
  // allows) jumps from one place of it to the next, while those places are few; when they come
  // too thick, the scan for both bytes below takes over.
  if (mask1 == 0) {
    const char* scan_start = p;
    size_t candidates = 0;
    while (p <= last) {
      const void* hit =
          std::memchr(p + rare1_, literal_[rare1_], static_cast<size_t>(last - p) + 1);
      if (hit == nullptr) return std::string_view::npos;
      const char* start = static_cast<const char*>(hit) - rare1_;
      if (MatchesAt(start)) return static_cast<size_t>(start - begin);
      p = start + 1;
      if (++candidates >= 16 && static_cast<size_t>(p - scan_start) < candidates * 256) break;
    }
  }
#if defined(__SSE2__)
  const __m128i want1 = _mm_set1_epi8(literal_[rare1_]);
  const __m128i want2 = _mm_set1_epi8(literal_[rare2_]);
  const __m128i fold1 = _mm_set1_epi8(static_cast<char>(mask1));
  const __m128i fold2 = _mm_set1_epi8(static_cast<char>(mask2));
  // Sixteen starting places at once; the loads stay inside the text because both indices are
  // below n.
  while (last - p >= 15) {
    __m128i at1 =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + rare1_)), fold1);
    __m128i at2 =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + rare2_)), fold2);
    auto hits = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at1, want1), _mm_cmpeq_epi8(at2, want2))));
    while (hits != 0) {
      const char* start = p + std::countr_zero(hits);
      if (MatchesAt(start)) return static_cast<size_t>(start - begin);
      hits &= hits - 1;
    }
    p += 16;
  }
#endif
  for (; p <= last; ++p) {
    if ((static_cast<uint8_t>(p[rare1_]) | mask1) == static_cast<uint8_t>(literal_[rare1_]) &&
        (static_cast<uint8_t>(p[rare2_]) | mask2) == static_cast<uint8_t>(literal_[rare2_]) &&
        MatchesAt(p)) {
      return static_cast<size_t>(p - begin);
    }
  }
  return std::string_view::npos;
}

size_t CountNewlines(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Each byte lane counts down by one per line feed (a match compares as -1); the lanes are
  // summed before any of them can wrap around.
  const __m128i nl = _mm_set1_epi8('\n');
  while (i + 16 <= text.size()) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 255 && i + 16 <= text.size(); ++round, i += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, nl));
    }
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < text.size(); ++i) count += text[i] == '\n' ? 1 : 0;
  return count;
}

}  // namespace mivo::tools
