#include "core/strings.h"

#include <cstdlib>

#include "core/utf8.h"

namespace mivo {

namespace {

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white space at the start of `s` (one code point), or 0.
size_t LeadingSpace(std::string_view s) {
  auto c = static_cast<unsigned char>(s.front());
  if (c < 0x80) return IsAsciiSpace(c) ? 1 : 0;
  size_t len = Utf8SequenceLength(s);
  return len != 0 && IsSpace(DecodeUtf8(s.substr(0, len))) ? len : 0;
}

// Byte length of the white space at the end of `s` (one code point), or 0.
size_t TrailingSpace(std::string_view s) {
  auto c = static_cast<unsigned char>(s.back());
  if (c < 0x80) return IsAsciiSpace(c) ? 1 : 0;
  // The last sequence starts at the nearest byte that is no continuation byte, at most 4 back.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::string_view last = s.substr(start);
  return Utf8SequenceLength(last) == last.size() && IsSpace(DecodeUtf8(last)) ? last.size() : 0;
}

// Byte length of the code point at the start of `s`; an invalid byte counts as one.
size_t CodePointLength(std::string_view s) {
  size_t len = Utf8SequenceLength(s);
  return len == 0 ? 1 : len;
}

}  // namespace

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = LeadingSpace(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  return TrimRightSpace(s);
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = TrailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;  // of the field being read
  size_t pos = 0;
  while (pos < s.size()) {
    size_t space = LeadingSpace(s.substr(pos));
    if (space != 0) {
      if (start != std::string_view::npos) fields.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
      pos += space;
      continue;
    }
    if (start == std::string_view::npos) start = pos;
    pos += CodePointLength(s.substr(pos));
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view with) {
  if (old.empty()) return std::string(s);
  std::string out;
  size_t from = 0;
  for (size_t at = s.find(old); at != std::string_view::npos; at = s.find(old, from)) {
    out.append(s.substr(from, at - from)).append(with);
    from = at + old.size();
  }
  out.append(s.substr(from));
  return out;
}

}  // namespace mivo
