// A table still streaming: once its header row has arrived, and before its delimiter row has, the
// Markdown renderer would show raw pipes. Given a provisional delimiter row it shows the table at
// once. Pure function.
#pragma once

#include <string>
#include <string_view>

namespace mivo::tui {

// `markdown` with a delimiter row after a header row that ends it (or in place of a delimiter row
// cut short at its end); unchanged otherwise, and inside a code block.
std::string CompleteStreamingTable(std::string_view markdown);

}  // namespace mivo::tui
