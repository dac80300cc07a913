// ANSI styles (SGR sequences) for palette colours and attributes.
#pragma once

#include <string>
#include <string_view>

namespace mivo::tui {

inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kFaint = "\x1b[2m";
inline constexpr std::string_view kItalic = "\x1b[3m";
inline constexpr std::string_view kUnderline = "\x1b[4m";
inline constexpr std::string_view kReverse = "\x1b[7m";
inline constexpr std::string_view kStrike = "\x1b[9m";

// The sequence that sets the foreground to a colour named by its palette number ("0" to "255")
// or as "#rrggbb"; empty for an empty or unreadable name.
std::string Foreground(std::string_view color);
// The same for the background.
std::string Background(std::string_view color);

// Every non-empty line of `text` opened with `sgr` and closed with a reset; lines stay apart so
// that a style never spills over a line break. A reset inside a line (the end of an inline style)
// is followed by `sgr` again, so the rest of the line keeps it. An empty `sgr` returns the text as
// it is.
std::string StyleLines(std::string_view text, std::string_view sgr);

}  // namespace mivo::tui
