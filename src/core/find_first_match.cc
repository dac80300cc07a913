/*
 * Resolves a prefix to the first listed option that begins with it, and defines error values and a
 * list of model names.
 */
#include "core/find_first_match.h"

#include "core/log.h"
#include "core/sentinels.h"
#include "core/text_format.h"

namespace mivo {

const Error ErrUnknownCommand = Error::New("unknown command");
const Error ErrEmptyResult = Error::New("no matching result found");
const std::vector<std::string> ModelList = {"Qwen3-Coder-Next", "opus", "sonnet"};

std::expected<std::string, Error> FindFirstMatch(const std::string& prefix,
                                                 const std::vector<std::string>& options) {
  Logf("FindFirstMatch \"{}\",\"{}\"", FormatList(options), prefix);
  for (const std::string& option : options) {
    // The comparison is case-sensitive: "o" against {"sonnet", "opus"} passes over "sonnet" and
    // returns "opus". An empty prefix matches the first option.
    if (option.starts_with(prefix)) {
      Logf("FindFirstMatch \"{}\",\"{}\" match", option, prefix);
      return option;
    }
    Logf("FindFirstMatch \"{}\",\"{}\" no match", option, prefix);
  }
  return std::unexpected(ErrEmptyResult);
}

}  // namespace mivo
