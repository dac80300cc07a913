#include "tui/streaming_table.h"

#include <vector>

#include "core/strings.h"

namespace mivo::tui {
namespace {

// The cells of a row like "| a | b |" or "a | b"; none when the line is no table row.
int RowCells(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (!t.starts_with('|')) return 0;
  if (t.starts_with('|')) t.remove_prefix(1);
  if (t.ends_with('|')) t.remove_suffix(1);
  int cells = 1;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '|') {
      ++cells;
    }
  }
  return cells;
}

// A delimiter row begun but not finished: pipes, dashes, colons and blanks, with a dash.
bool PartialDelimiter(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.empty() || t.find('-') == std::string_view::npos) return false;
  return t.find_first_not_of("|-: ") == std::string_view::npos;
}

bool InsideCodeBlock(const std::vector<std::string_view>& lines, size_t end) {
  bool inside = false;
  for (size_t i = 0; i < end; ++i) {
    std::string_view t = TrimSpace(lines[i]);
    if (t.starts_with("```") || t.starts_with("~~~")) inside = !inside;
  }
  return inside;
}

std::string Delimiter(int cells) {
  std::string row = "|";
  for (int i = 0; i < cells; ++i) row += "---|";
  return row;
}

}  // namespace

std::string CompleteStreamingTable(std::string_view markdown) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = markdown;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  while (!lines.empty() && TrimSpace(lines.back()).empty()) lines.pop_back();
  if (lines.empty()) return std::string(markdown);
  size_t last = lines.size() - 1;
  // The header is the last line, or the one before a delimiter cut short.
  size_t header = PartialDelimiter(lines[last]) && last > 0 ? last - 1 : last;
  int cells = RowCells(lines[header]);
  bool starts_table = header == 0 || RowCells(lines[header - 1]) == 0;
  if (cells == 0 || !starts_table || InsideCodeBlock(lines, header)) return std::string(markdown);
  std::string out;
  for (size_t i = 0; i <= header; ++i) out += std::string(lines[i]) + "\n";
  return out + Delimiter(cells) + "\n";
}

}  // namespace mivo::tui
