/*
 * Walks the content once by line, gathering body lines in a buffer that is flushed before each
 * heading or table row, so entries keep document order.
 */
#include "knowledge/md_splitter.h"

#include <fmt/format.h>

#include "core/strings.h"

namespace mivo::knowledge {

std::vector<index::Entry> MdSplitter(const std::string& name, const std::string& content) {
  std::vector<index::Entry> entries;
  std::string section = name;
  std::vector<std::string> pending;
  size_t pending_first = 0;
  auto flush = [&] {
    if (pending.empty()) return;
    std::string body;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i > 0) body += "\n";
      body += pending[i];
    }
    // The id ends in the zero-based line number of the chunk's first line, blank lines counted.
    entries.push_back({fmt::format("{}-{}", section, pending_first), section, body, {}});
    pending.clear();
  };
  size_t index = 0;
  size_t start = 0;
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    std::string line =
        content.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Testing for blank first also keeps line[0] below off an empty line.
    if (TrimSpace(line).empty()) {
      // Neither ends nor joins a chunk.
    } else if (line[0] == '#') {
      flush();
      // The line number keeps repeated headings apart: "# Setup" opening a.md gives "a.md#
      // Setup-0".
      section = fmt::format("{}{}-{}", name, line, index);
      entries.push_back({section, section, line, {}});
    } else if (TrimSpace(line).starts_with('|')) {
      flush();
      entries.push_back({fmt::format("{}-{}", section, index), section, line, {}});
    } else {
      if (pending.empty()) pending_first = index;
      pending.push_back(line);
      // Seven body lines in a row become chunks of six and one.
      if (pending.size() == mdSplitterMaxBodyLines) flush();
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
    ++index;
  }
  flush();
  return entries;
}

}  // namespace mivo::knowledge
