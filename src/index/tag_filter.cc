/*
 * Builds byte-pair sets and searches a text for a tag, letting the set rule a text out before the
 * exact memmem scan.
 */
#include "index/tag_filter.h"

#include <string.h>

namespace mivo::index {

namespace {

// Different pairs can share a value, so a set bit proves nothing: 'a','b' gives 0x610 ^ 0x62 =
// 0x672, word 25, bit 50.
uint16_t Hash(unsigned char a, unsigned char b) { return ((a << 4) ^ b) & 0xFFF; }

}  // namespace

PairSet::PairSet(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i) {
    uint16_t h = Hash(text[i - 1], text[i]);
    bits_[h >> 6] |= uint64_t{1} << (h & 63);
  }
}

std::vector<uint16_t> PairSet::PairsOf(std::string_view tag) {
  std::vector<uint16_t> pairs;
  for (size_t i = 1; i < tag.size(); ++i) pairs.push_back(Hash(tag[i - 1], tag[i]));
  return pairs;
}

bool ContainsTag(std::string_view text, const PairSet* set, std::string_view tag,
                 const std::vector<uint16_t>& pairs) {
  if (tag.empty()) return true;
  if (set != nullptr && !set->MayContain(pairs)) return false;
  return ::memmem(text.data(), text.size(), tag.data(), tag.size()) != nullptr;
}

}  // namespace mivo::index
