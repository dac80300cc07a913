// Copying from the transcript to the user's clipboard through the terminal (OSC 52), which also
// works over SSH. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/output.h"

namespace mivo::tui {

// The sequence that puts `text` on the clipboard. Inside tmux it is wrapped for tmux to pass on
// to the terminal outside (tmux needs "allow-passthrough on" for that).
std::string ClipboardSequence(std::string_view text, bool inside_tmux);

// The text of the last answer in `history`; none when there is none.
std::optional<std::string> LastAnswer(const std::vector<OutputEvent>& history);

// The content of the last fenced code block of a Markdown text, without its fences; none when it
// has none.
std::optional<std::string> LastCodeBlock(std::string_view markdown);

}  // namespace mivo::tui
