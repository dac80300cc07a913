// Shell patterns of the glob tool and the lines of the ignore file, matched against names and
// paths from the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "core/fs.h"
#include "core/ignore_rules.h"
#include "core/path.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string pattern = in.ConsumeRandomLengthString(64);
  std::string name = in.ConsumeRandomLengthString(64);
  std::string ignore_file = in.ConsumeRemainingBytesAsString();

  auto matched = mivo::PathMatch(pattern, name);
  if (!matched) FUZZ_CHECK(mivo::Is(matched.error(), mivo::ErrBadPattern));
  // A name always matches itself once its pattern characters are quoted.
  std::string quoted;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') quoted += '\\';
    quoted += c;
  }
  auto self = mivo::PathMatch(quoted, name);
  FUZZ_CHECK(self && *self);

  std::vector<std::string> patterns = mivo::ParseCursorIgnoreData(ignore_file);
  patterns.push_back(pattern);
  auto first = mivo::MatchesCursorIgnorePattern(patterns, name);
  if (first) FUZZ_CHECK(mivo::MatchesSinglePattern(*first, name));
  return 0;
}
