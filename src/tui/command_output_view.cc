/*
 * Renders the tail of a command's output behind a gutter. Trailing newlines are dropped before
 * counting, so output made of newlines alone reads as no output.
 */
#include "tui/command_output_view.h"

#include <fmt/format.h>

#include <vector>

#include "core/text_format.h"
#include "tui/style.h"

namespace mivo::tui {

std::string FoldCommandOutput(std::string_view output) {
  constexpr std::string_view kGutter = "  │ ";
  while (output.ends_with('\n')) output.remove_suffix(1);
  if (output.empty()) return fmt::format("{}{}(no output){}", kGutter, kFaint, kReset);
  std::vector<std::string_view> lines;
  while (true) {
    size_t end = output.find('\n');
    lines.push_back(output.substr(0, end));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  std::string out;
  size_t first = 0;
  if (lines.size() > kCommandOutputLines) {
    // With 11 lines and a limit of 8, first is 3 and the note says "3 more lines (11 in all)".
    first = lines.size() - kCommandOutputLines;
    out += fmt::format("{}{}… {} more lines ({} in all){}\n", kGutter, kFaint, first, lines.size(),
                       kReset);
  }
  for (size_t i = first; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The CR of a CRLF ending is removed before EscapeControls sees the line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += std::string(kGutter) + EscapeControls(line);
    if (i + 1 < lines.size()) out += "\n";
  }
  return out;
}

}  // namespace mivo::tui
