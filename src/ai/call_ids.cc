/*
 * Overwrites the zeros of a fixed template from the right with base-36 digits, so 37 gives
 * "call00011".
 */
#include "ai/call_ids.h"

namespace mivo::ai {

std::string CallId(size_t n) {
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string id = "call00000";
  for (size_t i = id.size(); i > 4 && n > 0; --i, n /= 36) id[i - 1] = kDigits[n % 36];
  return id;
}

}  // namespace mivo::ai
