/*
 * Copies text to the output piece by piece, replacing each "${...}" with the result of the lookup
 * or its fallback. It stops at the first reference it cannot resolve.
 */
#include "mcp/expand_env.h"

#include <cstdlib>

#include "core/text_format.h"

namespace mivo::mcp {

std::expected<std::string, Error> ExpandEnv(std::string_view text, const EnvLookup& lookup) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find("${", pos);
    if (start == std::string_view::npos) break;
    out.append(text.substr(pos, start - pos));
    // The first "}" closes the reference, so a fallback cannot contain one.
    size_t end = text.find('}', start + 2);
    if (end == std::string_view::npos) {
      return std::unexpected(
          Errorf("environment reference {} is not closed with \"}}\"", Quote(text.substr(start))));
    }
    std::string_view body = text.substr(start + 2, end - start - 2);
    std::optional<std::string_view> fallback;
    if (size_t sep = body.find(":-"); sep != std::string_view::npos) {
      fallback = body.substr(sep + 2);
      body = body.substr(0, sep);
    }
    std::optional<std::string> value = lookup(std::string(body));
    // An empty value counts as unset just when there is a fallback: with A empty, "${A:-x}" gives
    // "x" but "${A}" gives nothing.
    if (value && !(fallback && value->empty())) {
      out += *value;
    } else if (fallback) {
      out.append(*fallback);
    } else {
      return std::unexpected(Errorf("environment variable {} is not set", Quote(body)));
    }
    // Scanning resumes after the reference in the input, so "${" inside an inserted value is not
    // expanded again.
    pos = end + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace mivo::mcp
