// A shell command that prints far more than a command's kept output, and what is kept of it: the
// first and the last 512 KiB with one line between them counting the bytes left out.
#pragma once

#include <string>

namespace mivo::testing {

// "head", five million "x", "tail".
inline constexpr const char* kHugeOutputCommand =
    "printf head; head -c 5000000 /dev/zero | tr '\\0' x; printf tail";

inline std::string HugeOutputKept() {
  constexpr size_t kHalf = 512 * 1024;
  const size_t total = 5000000 + 8;
  return "head" + std::string(kHalf - 4, 'x') + "\n[... " + std::to_string(total - 2 * kHalf) +
         " bytes of output left out ...]\n" + std::string(kHalf - 4, 'x') + "tail";
}

}  // namespace mivo::testing
