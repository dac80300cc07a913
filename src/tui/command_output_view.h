// How a command's output looks under its call in the transcript: its last lines, indented, with a
// count of the lines left out above them. Pure function.
#pragma once

#include <string>
#include <string_view>

namespace mivo::tui {

// Lines of a command's output shown under its call.
inline constexpr int kCommandOutputLines = 8;

// `output` folded to its last kCommandOutputLines lines, each indented by "  │ ", after a line
// "  │ … N more lines (M in all)" when some were left out; "  │ (no output)" for none. Control
// sequences in the output are escaped.
std::string FoldCommandOutput(std::string_view output);

}  // namespace mivo::tui
