// A quick "cannot contain" test for tag searches: the set of byte pairs a text holds, hashed
// into 4096 bits. A tag can occur in a text only if every pair of adjacent bytes of the tag is
// in the text's set, so most texts without the tag are passed over without scanning them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mivo::index {

class PairSet {
 public:
  PairSet() = default;
  explicit PairSet(std::string_view text);

  // The hashed pairs of a tag, for MayContain.
  static std::vector<uint16_t> PairsOf(std::string_view tag);
  bool MayContain(const std::vector<uint16_t>& pairs) const {
    for (uint16_t h : pairs) {
      if ((bits_[h >> 6] >> (h & 63) & 1) == 0) return false;
    }
    return true;
  }

 private:
  std::array<uint64_t, 64> bits_{};
};

// True when `tag` occurs in `text`; `pairs` are PairSet::PairsOf(tag) and `set` is text's set,
// or null when there is none (the text is then scanned in any case).
bool ContainsTag(std::string_view text, const PairSet* set, std::string_view tag,
                 const std::vector<uint16_t>& pairs);

}  // namespace mivo::index
