#include "tui/style.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace mivo::tui {
namespace {

// "30"-style parameters for a colour, base 30 for foreground or 40 for background.
std::string ColorParams(std::string_view color, int base) {
  if (color.empty()) return "";
  if (color[0] == '#' && color.size() == 7) {
    unsigned rgb = 0;
    auto [p, ec] = std::from_chars(color.data() + 1, color.data() + 7, rgb, 16);
    if (ec != std::errc() || p != color.data() + 7) return "";
    return fmt::format("{};2;{};{};{}", base + 8, (rgb >> 16) & 0xff, (rgb >> 8) & 0xff,
                       rgb & 0xff);
  }
  int n = 0;
  auto [p, ec] = std::from_chars(color.data(), color.data() + color.size(), n);
  if (ec != std::errc() || p != color.data() + color.size() || n < 0 || n > 255) return "";
  if (n < 8) return std::to_string(base + n);
  if (n < 16) return std::to_string(base + 60 + n - 8);
  return fmt::format("{};5;{}", base + 8, n);
}

std::string Sgr(const std::string& params) { return params.empty() ? "" : "\x1b[" + params + "m"; }

// True for an SGR sequence that resets every attribute: ESC [ m, ESC [ 0 m, or one whose first
// parameter is 0 ("ESC [ 0 ; 1 m").
bool IsResetAt(std::string_view s, size_t i, size_t* len) {
  if (s.compare(i, 2, "\x1b[") != 0) return false;
  size_t j = i + 2;
  while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) ++j;
  if (j >= s.size() || s[j] != 'm') return false;
  std::string_view params = s.substr(i + 2, j - i - 2);
  if (!params.empty() && params != "0" && !params.starts_with("0;") && !params.starts_with(";"))
    return false;
  *len = j + 1 - i;
  return true;
}

// Appends `line`, opening `sgr` again after every reset inside it that more text follows, so an
// inline style (bold, a code span) does not end the line's own colour.
void AppendKeepingStyle(std::string& out, std::string_view line, std::string_view sgr) {
  size_t from = 0;
  for (size_t i = line.find('\x1b'); i != std::string_view::npos; i = line.find('\x1b', i + 1)) {
    size_t len = 0;
    if (!IsResetAt(line, i, &len)) continue;
    size_t end = i + len;
    out.append(line.substr(from, end - from));
    from = end;
    if (end < line.size()) out.append(sgr);
    i = end - 1;
  }
  out.append(line.substr(from));
}

}  // namespace

std::string Foreground(std::string_view color) { return Sgr(ColorParams(color, 30)); }
std::string Background(std::string_view color) { return Sgr(ColorParams(color, 40)); }

std::string StyleLines(std::string_view text, std::string_view sgr) {
  if (sgr.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty()) {
      out.append(sgr);
      AppendKeepingStyle(out, line, sgr);
      out.append(kReset);
    }
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

}  // namespace mivo::tui
