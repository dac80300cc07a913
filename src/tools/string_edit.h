// Exact string replacement, shared by edit_file and the plan's plan_edit.
#pragma once

#include <string>
#include <string_view>

namespace mivo::tools {

struct StringEdit {
  std::string content;  // the edited text, when refusal is empty
  std::string refusal;  // why the edit cannot be made, for ToolResult::ModelError; else empty
};

// Replaces the one occurrence of `old_string` (every occurrence with `replace_all`). Occurrences
// are non-overlapping; the empty string occurs at every boundary between characters.
// `write_tool` names the tool that replaces the whole text, for the refusal of an empty oldString.
StringEdit ApplyStringEdit(std::string_view content, std::string_view old_string,
                           std::string_view new_string, bool replace_all,
                           std::string_view write_tool = "write_file");

}  // namespace mivo::tools
