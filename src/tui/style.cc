#include "tui/style.h"

#include <fmt/format.h>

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
      out.append(line);
      out.append(kReset);
    }
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

}  // namespace mivo::tui
