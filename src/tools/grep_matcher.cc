#include "tools/grep_matcher.h"

#include <cstring>

#include "core/strings.h"
#include "core/utf8.h"
#include "tools/line_reader.h"

namespace mivo::tools {

namespace {

// Whether the expression, run in multi-line mode over the whole text, finds every match that it
// finds in a single line: false when it uses \A or \z or turns multi-line mode off.
bool SameInWholeText(const std::string& pattern) {
  if (pattern.find("\\A") != std::string::npos || pattern.find("\\z") != std::string::npos) {
    return false;
  }
  for (size_t at = pattern.find("(?"); at != std::string::npos; at = pattern.find("(?", at + 2)) {
    bool negated = false;
    for (size_t i = at + 2; i < pattern.size() && std::strchr("imsU-", pattern[i]) != nullptr;
         ++i) {
      if (pattern[i] == '-') negated = true;
      if (pattern[i] == 'm' && negated) return false;
    }
  }
  return true;
}

bool HasLongLine(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    size_t end = nl ? static_cast<const char*>(nl) - text.data() : text.size();
    if (end - start >= kMaxLineBytes) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

LineMatcher::LineMatcher(const std::string& pattern, const RE2& re)
    : re_(re), has_dollar_(pattern.find('$') != std::string::npos) {
  if (!SameInWholeText(pattern)) return;
  RE2::Options options = re.options();
  options.set_log_errors(false);
  auto skip = std::make_unique<RE2>("(?m)" + pattern, options);
  if (skip->ok()) skip_ = std::move(skip);
}

std::optional<std::vector<int64_t>> LineMatcher::Lines(std::string_view original) const {
  // The expression is UTF-8: a byte that is not would match nothing, not even ".", so such bytes
  // are read as U+FFFD. Line ends are ASCII and stay where they are.
  std::string sanitized;
  std::string_view text = original;
  if (!IsValidUtf8(original)) {
    sanitized = SanitizeUtf8(original);
    text = sanitized;
  }
  const RE2* skip = skip_.get();
  if (skip != nullptr && has_dollar_ && text.find('\r') != std::string_view::npos) skip = nullptr;
  std::vector<int64_t> lines;
  int64_t number = 1;  // of the line that starts at `pos`
  size_t pos = 0;
  while (pos < text.size()) {
    size_t line_start = pos;
    if (skip != nullptr) {
      re2::StringPiece match;
      if (!skip->Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) break;
      size_t at = static_cast<size_t>(match.data() - text.data());
      for (const char* nl =
               static_cast<const char*>(std::memchr(text.data() + pos, '\n', at - pos));
           nl != nullptr;
           nl = static_cast<const char*>(std::memchr(nl + 1, '\n', text.data() + at - nl - 1))) {
        ++number;
        line_start = static_cast<size_t>(nl - text.data()) + 1;
      }
      if (line_start >= text.size()) break;  // a match after the last line end: no such line
    }
    const void* nl = std::memchr(text.data() + line_start, '\n', text.size() - line_start);
    size_t line_end = nl ? static_cast<const char*>(nl) - text.data() : text.size();
    if (RE2::PartialMatch(TrimSuffix(text.substr(line_start, line_end - line_start), "\r"), re_)) {
      lines.push_back(number);
    }
    pos = line_end + 1;
    ++number;
  }
  if (!lines.empty() && HasLongLine(original)) return std::nullopt;
  return lines;
}

}  // namespace mivo::tools
