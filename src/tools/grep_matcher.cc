#include "tools/grep_matcher.h"

#include <string.h>  // memrchr

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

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

// The string an expression stands for when it has no operators: printable ASCII, punctuation
// perhaps escaped with "\\", and perhaps a leading "(?i)" (the flag is returned; the string is
// then in lower case).
std::optional<std::pair<std::string, bool>> PlainLiteral(std::string_view pattern) {
  bool fold_case = pattern.starts_with("(?i)");
  if (fold_case) pattern.remove_prefix(4);
  std::string literal;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    if (c == '\\') {
      if (++i == pattern.size()) return std::nullopt;
      c = pattern[i];
      bool punctuation = c > 0x20 && c < 0x7F && !std::isalnum(static_cast<unsigned char>(c));
      if (!punctuation) return std::nullopt;
    } else if (std::strchr(".+*?()|[]{}^$", c) != nullptr) {
      return std::nullopt;
    }
    if (fold_case) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    literal += c;
  }
  if (literal.empty()) return std::nullopt;
  return std::pair{std::move(literal), fold_case};
}

bool HasLongLine(std::string_view text) {
  // A line is too long when no line end follows within kMaxLineBytes of its start. Looking
  // backwards from the end of that window finds the last line end in it, where the next line
  // starts, so the text is crossed in steps of almost the window.
  size_t start = 0;
  while (text.size() - start >= kMaxLineBytes) {
    const void* nl = ::memrchr(text.data() + start, '\n', kMaxLineBytes);
    if (nl == nullptr) return true;
    start = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  return false;
}

}  // namespace

LineMatcher::LineMatcher(const std::string& pattern, const RE2& re)
    : re_(re),
      prefilter_(pattern, re.options()),
      has_dollar_(pattern.find('$') != std::string::npos) {
  if (auto literal = PlainLiteral(pattern)) {
    literal_has_k_or_s_ =
        literal->second && literal->first.find_first_of("ks") != std::string::npos;
    literal_.emplace(std::move(literal->first), literal->second);
  }
  if (!SameInWholeText(pattern)) return;
  RE2::Options options = re.options();
  options.set_log_errors(false);
  auto skip = std::make_unique<RE2>("(?m)" + pattern, options);
  if (skip->ok()) skip_ = std::move(skip);
}

std::vector<int64_t> LineMatcher::LinesHolding(std::string_view text, const LiteralFinder& literal,
                                               bool check) const {
  // The literal is ASCII, so it is found alike in the text and in its sanitized form, and it
  // holds no line end. A line is sanitized only when it is looked at and is not UTF-8.
  std::vector<int64_t> lines;
  std::string sanitized;
  int64_t number = 1;  // of the line that starts at `pos`
  size_t pos = 0;
  for (size_t at = literal.Find(text); at != std::string_view::npos; at = literal.Find(text, pos)) {
    const void* nl_before = ::memrchr(text.data() + pos, '\n', at - pos);
    size_t line_start = nl_before ? static_cast<const char*>(nl_before) - text.data() + 1 : pos;
    number += static_cast<int64_t>(CountNewlines(text.substr(pos, line_start - pos)));
    size_t line_end = std::min(text.find('\n', at), text.size());
    if (check) {
      std::string_view line = TrimSuffix(text.substr(line_start, line_end - line_start), "\r");
      if (!IsValidUtf8(line)) {
        sanitized = SanitizeUtf8(line);
        line = sanitized;
      }
      if (RE2::PartialMatch(line, re_)) lines.push_back(number);
    } else {
      lines.push_back(number);
    }
    if (line_end == text.size()) break;
    pos = line_end + 1;
    ++number;
  }
  return lines;
}

std::optional<std::vector<int64_t>> LineMatcher::Lines(std::string_view original) const {
  std::vector<int64_t> lines;
  if (literal_ && !(literal_has_k_or_s_ && MayFoldBeyondAscii(original))) {
    lines = LinesHolding(original, *literal_, false);
  } else if (const LiteralFinder* required = prefilter_.RequiredIn(original)) {
    lines = LinesHolding(original, *required, true);
  } else if (prefilter_.MayMatch(original)) {
    lines = LinesMatching(original);
  }
  if (!lines.empty() && HasLongLine(original)) return std::nullopt;
  return lines;
}

std::vector<int64_t> LineMatcher::LinesMatching(std::string_view original) const {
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
    re2::StringPiece match;
    if (skip != nullptr) {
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
    std::string_view line = TrimSuffix(text.substr(line_start, line_end - line_start), "\r");
    // A match of the whole-text expression that lies within the line (its line end and a
    // dropped "\r" outside) is a match in the line alone: "^" and "$" meet the same line ends,
    // and "\b" sees non-word characters beyond the line's edges either way.
    bool inside = skip != nullptr && match.data() + match.size() <= line.data() + line.size();
    if (inside || RE2::PartialMatch(line, re_)) lines.push_back(number);
    pos = line_end + 1;
    ++number;
  }
  return lines;
}

}  // namespace mivo::tools
