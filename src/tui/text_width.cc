#include "tui/text_width.h"

#include <utf8proc.h>

#include <algorithm>

#include "core/utf8.h"

namespace mivo::tui {
namespace {

// Length of the escape sequence at the start of `s` (which begins with ESC).
size_t EscapeLength(std::string_view s) {
  if (s.size() < 2) return s.size();
  char kind = s[1];
  if (kind == '[') {
    size_t i = 2;
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
           static_cast<unsigned char>(s[i]) <= 0x3f)
      ++i;
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
           static_cast<unsigned char>(s[i]) <= 0x2f)
      ++i;
    return std::min(i + 1, s.size());
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  return 2;
}

bool IsSgr(std::string_view esc) { return esc.size() >= 3 && esc[1] == '[' && esc.back() == 'm'; }

bool IsReset(std::string_view esc) { return esc == "\x1b[0m" || esc == "\x1b[m"; }

}  // namespace

int RuneWidth(char32_t c) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return std::clamp(w, 0, 2);
}

void ForEachPiece(std::string_view s, const std::function<void(const TextPiece&)>& fn) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == 0x1b) {
      size_t n = EscapeLength(s.substr(i));
      fn({s.substr(i, n), 0, true});
      i += n;
      continue;
    }
    if (b < 0x20 || b == 0x7f) {
      fn({s.substr(i, 1), 0, true});
      ++i;
      continue;
    }
    size_t start = i;
    int width = 0;
    utf8proc_int32_t prev = -1;
    utf8proc_int32_t state = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == 0x1b || c < 0x20 || c == 0x7f) break;
      utf8proc_int32_t cp;
      utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
      if (n <= 0) {
        // An invalid byte stands alone as one cell.
        if (prev != -1) break;
        i += 1;
        width = 1;
        break;
      }
      if (prev != -1 && utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
      width += RuneWidth(static_cast<char32_t>(cp));
      prev = cp;
      i += static_cast<size_t>(n);
    }
    fn({s.substr(start, i - start), std::min(width, 2), false});
  }
}

int StringWidth(std::string_view s) {
  int w = 0;
  ForEachPiece(s, [&](const TextPiece& p) { w += p.width; });
  return w;
}

std::string Truncate(std::string_view s, int width) {
  std::string out;
  int used = 0;
  bool styled = false;
  bool full = false;
  ForEachPiece(s, [&](const TextPiece& p) {
    if (p.escape) {
      if (!full) {
        out.append(p.bytes);
        if (IsSgr(p.bytes)) styled = !IsReset(p.bytes);
      }
      return;
    }
    if (full || used + p.width > width) {
      full = true;
      return;
    }
    out.append(p.bytes);
    used += p.width;
  });
  if (full && styled) out.append("\x1b[0m");
  return out;
}

std::vector<std::string> HardWrap(std::string_view s, int width) {
  width = std::max(width, 1);
  std::vector<std::string> lines(1);
  std::string active;  // SGR sequences in force since the last reset
  int used = 0;
  ForEachPiece(s, [&](const TextPiece& p) {
    if (p.escape) {
      lines.back().append(p.bytes);
      if (IsSgr(p.bytes)) {
        if (IsReset(p.bytes))
          active.clear();
        else
          active.append(p.bytes);
      }
      return;
    }
    if (used + p.width > width && used > 0) {
      if (!active.empty()) lines.back().append("\x1b[0m");
      lines.emplace_back(active);
      used = 0;
    }
    lines.back().append(p.bytes);
    used += p.width;
  });
  return lines;
}

std::string PadRight(std::string_view s, int width) {
  std::string out(s);
  int w = StringWidth(s);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

std::string SanitizeLine(std::string_view s) {
  std::string valid = IsValidUtf8(s) ? std::string(s) : SanitizeUtf8(s);
  std::string out;
  out.reserve(valid.size());
  int col = 0;
  ForEachPiece(valid, [&](const TextPiece& p) {
    if (!p.escape) {
      out.append(p.bytes);
      col += p.width;
      return;
    }
    if (p.bytes == "\t") {
      int n = 4 - col % 4;
      out.append(static_cast<size_t>(n), ' ');
      col += n;
      return;
    }
    if (IsSgr(p.bytes)) out.append(p.bytes);
  });
  return out;
}

}  // namespace mivo::tui
