#include "core/terminal_controls.h"

#include "core/utf8.h"

namespace mivo {
namespace {

bool IsStringSequence(char kind) {
  return kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X';
}

bool InRange(char c, unsigned char low, unsigned char high) {
  auto b = static_cast<unsigned char>(c);
  return b >= low && b <= high;
}

}  // namespace

size_t TerminalEscapeLength(std::string_view s) {
  if (s.size() < 2) return s.size();
  char kind = s[1];
  // Only a printable ASCII byte continues an escape; anything else (the first byte of a
  // multi-byte character) is not part of it.
  if (!InRange(kind, 0x20, 0x7e)) return 1;
  if (kind == '[') {
    size_t i = 2;
    while (i < s.size() && InRange(s[i], 0x20, 0x3f)) ++i;
    while (i < s.size() && InRange(s[i], 0x20, 0x2f)) ++i;
    // Only a final byte ends the sequence; a cut one ends before the next character, which must
    // not lose its first byte (that left the rest of it as invalid UTF-8 in the output).
    if (i < s.size() && InRange(s[i], 0x40, 0x7e)) ++i;
    return i;
  }
  if (IsStringSequence(kind)) {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  return 2;
}

bool IsSgrSequence(std::string_view esc) {
  return esc.size() >= 3 && esc[1] == '[' && esc.back() == 'm';
}

std::string StripTerminalControls(std::string_view s) {
  std::string valid = IsValidUtf8(s) ? std::string(s) : SanitizeUtf8(s);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    auto b = static_cast<unsigned char>(valid[i]);
    if (b == 0x1b) {
      size_t n = TerminalEscapeLength(std::string_view(valid).substr(i));
      std::string_view esc = std::string_view(valid).substr(i, n);
      if (IsSgrSequence(esc)) out.append(esc);
      i += n;
      continue;
    }
    if (b < 0x20 || b == 0x7f) {
      if (b == '\n' || b == '\t') out += valid[i];
      ++i;
      continue;
    }
    // In valid UTF-8 the C1 controls U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < valid.size() && InRange(valid[i + 1], 0x80, 0x9f)) {
      i += 2;
      continue;
    }
    out += valid[i++];
  }
  return out;
}

size_t UnfinishedEscapeStart(std::string_view s) {
  size_t start = s.rfind('\x1b');
  if (start == std::string_view::npos) return s.size();
  std::string_view esc = s.substr(start);
  size_t n = TerminalEscapeLength(esc);
  if (n < esc.size()) return s.size();  // something follows it
  bool finished = true;                 // ESC and one byte
  if (n == 1) {
    finished = false;  // a lone ESC
  } else if (esc[1] == '[') {
    finished = n >= 3 && InRange(esc.back(), 0x40, 0x7e);
  } else if (IsStringSequence(esc[1])) {
    finished = n > 2 && (esc.back() == '\a' || esc.ends_with("\x1b\\"));
  }
  return finished ? s.size() : start;
}

}  // namespace mivo
