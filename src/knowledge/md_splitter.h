// Cuts a Markdown or text document into chunks along headings: one entry per heading line, per
// table row, and per run of up to six body lines, each naming the section it belongs to.
#pragma once

#include <string>
#include <vector>

#include "index/entry.h"

namespace mivo::knowledge {

inline constexpr size_t mdSplitterMaxBodyLines = 6;

std::vector<index::Entry> MdSplitter(const std::string& name, const std::string& content);

}  // namespace mivo::knowledge
