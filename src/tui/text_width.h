// Display widths of styled terminal text, and cutting such text to a number of cells.
//
// "Styled" text is UTF-8 that may hold ANSI escape sequences; sequences take no cells. Widths come
// from utf8proc: combining marks take none, East Asian wide characters and emoji take two, and a
// grapheme cluster is never split. All functions are pure and thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::tui {

// One unit of styled text: an escape sequence (no cells) or a grapheme cluster.
struct TextPiece {
  std::string_view bytes;
  int width = 0;
  bool escape = false;
};

// Calls `fn` for every piece of `s` in order.
void ForEachPiece(std::string_view s, const std::function<void(const TextPiece&)>& fn);

// Cells taken by one code point: 0, 1 or 2.
int RuneWidth(char32_t c);

// Cells taken by `s`, escape sequences excluded.
int StringWidth(std::string_view s);

// `s` cut to at most `width` cells; a styled cut ends with a reset so no style leaks.
std::string Truncate(std::string_view s, int width);

// How WrapLine breaks: between words (a word longer than a row is cut), or at any cell.
enum class WrapAt { kWords, kCells };

// `s` (one line) broken into rows of at most `width` cells (at least one row). Rows after the
// first are indented like the line's own leading blanks, up to half the width, so wrapped text
// stays inside its block. Blanks where a row breaks between words are dropped. The styles active
// at a break are closed at the end of the row and opened again at the start of the next.
std::vector<std::string> WrapLine(std::string_view s, int width, WrapAt at = WrapAt::kWords);

// `s` followed by blanks up to `width` cells.
std::string PadRight(std::string_view s, int width);

// One line made safe to print: invalid UTF-8 replaced, tabs expanded to the next multiple of
// four cells, colour and attribute sequences (SGR) kept, every other escape sequence and control
// character removed, so text from models and commands can never move the cursor or change
// terminal modes.
std::string SanitizeLine(std::string_view s);

}  // namespace mivo::tui
