/*
 * Finds text worth copying in the history or in a Markdown answer, and encodes text as a terminal
 * clipboard sequence. LastAnswer walks the events backwards; LastCodeBlock scans lines forwards
 * and keeps the latest block. ClipboardSequence puts the Base64 form between the OSC 52 prefix and
 * BEL.
 */
#include "tui/clipboard.h"

#include "core/strings.h"

namespace mivo::tui {
namespace {

std::string Base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte above 0x7f would otherwise
    // sign-extend over its neighbours' bits.
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kDigits[(v >> shift) & 63];
  }
  // One or two bytes are left over, padded to four digits: "M" becomes "TQ==".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += rest == 2 ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string ClipboardSequence(std::string_view text, bool inside_tmux) {
  std::string osc = "\x1b]52;c;" + Base64(text) + "\x07";
  if (!inside_tmux) return osc;
  // A DCS passthrough: every ESC inside is doubled.
  std::string wrapped = "\x1bPtmux;";
  for (char c : osc) {
    // Without the doubling, tmux would take the inner ESC as part of its own sequence's end.
    if (c == '\x1b') wrapped += '\x1b';
    wrapped += c;
  }
  return wrapped + "\x1b\\";
}

std::optional<std::string> LastAnswer(const std::vector<OutputEvent>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    // Answers of nothing but whitespace are passed over in favour of an earlier one.
    if (it->Kind == KindAssistantOutput && !TrimSpace(it->Text).empty()) return it->Text;
  }
  return std::nullopt;
}

std::optional<std::string> LastCodeBlock(std::string_view markdown) {
  std::optional<std::string> last;
  std::string fence;  // the open fence, empty outside a block
  std::string block;
  while (!markdown.empty()) {
    size_t end = markdown.find('\n');
    std::string_view line = markdown.substr(0, end);
    markdown.remove_prefix(end == std::string_view::npos ? markdown.size() : end + 1);
    std::string_view trimmed = TrimSpace(line);
    if (fence.empty()) {
      if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
        size_t n = trimmed.find_first_not_of(trimmed[0]);
        // Keeps the run of fence characters without the language: "```cpp" gives "```". A fence of
        // four is therefore not closed by a line of three, so shorter fences can stand inside the
        // block.
        fence = std::string(trimmed.substr(0, n == std::string_view::npos ? trimmed.size() : n));
        block.clear();
      }
    } else if (trimmed.starts_with(fence) && TrimSpace(trimmed.substr(fence.size())).empty()) {
      last = block;
      fence.clear();
    } else {
      // The untrimmed line is kept, so the code's indentation survives.
      block += std::string(line) + "\n";
    }
  }
  // An unclosed last block wins over an earlier closed one.
  if (!fence.empty()) last = block;  // a block still streaming, or never closed
  return last;
}

}  // namespace mivo::tui
