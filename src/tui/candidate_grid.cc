/*
 * Lays completion candidates out in equal columns and returns finished rows. The candidates are
 * cleaned and measured first, which gives the column count and then the row count. If there are
 * too many rows, one page of candidates is chosen so that the current one is on it.
 */
#include "tui/candidate_grid.h"

#include <fmt/format.h>

#include <algorithm>

#include "tui/style.h"
#include "tui/text_width.h"

namespace mivo::tui {

namespace {

// Blank cells between two columns.
constexpr int kGap = 2;

}  // namespace

std::vector<std::string> CandidateGrid(const std::vector<std::string>& candidates,
                                       std::string_view current, int width, int max_rows) {
  if (candidates.empty() || width <= 0) return {};
  max_rows = std::max(max_rows, 2);
  std::vector<std::string> shown;
  int cell = 0;
  for (const std::string& c : candidates) {
    shown.push_back(SanitizeLine(c));
    cell = std::max(cell, StringWidth(shown.back()));
  }
  const int n = static_cast<int>(shown.size());
  // The last column needs no gap, hence the kGap added to the width: width 20 and cell 4 give 22 /
  // 6 = 3 columns. A cell wider than the screen still gets one column.
  const int columns = std::max(1, std::min(n, (width + kGap) / (cell + kGap)));
  int rows = (n + columns - 1) / columns;
  // What does not fit makes way for a row that counts it; the one in the input stays in sight.
  int first = 0;
  int count = n;
  if (rows > max_rows) {
    // One row is set aside for the count. Ten candidates in 3 columns with max_rows 3 leave 2
    // rows, so a page of 6.
    rows = max_rows - 1;
    count = rows * columns;
    auto at = std::find(candidates.begin(), candidates.end(), current);
    int pos = at == candidates.end() ? 0 : static_cast<int>(at - candidates.begin());
    // Rounds down to the start of a page: position 7 with pages of 6 gives first 6, and count then
    // shrinks to the 4 that remain.
    if (count > 0) first = pos / count * count;
    count = std::min(count, n - first);
  }
  std::vector<std::string> out;
  for (int r = 0; r < rows; ++r) {
    std::string line;
    for (int col = 0; col < columns; ++col) {
      // Column-first order: with 2 rows, column 1 holds items 2 and 3 of the page.
      int i = col * rows + r;
      if (i >= count) break;
      const std::string& text = shown[first + i];
      std::string styled = candidates[first + i] == current
                               ? std::string(kReverse) + text + std::string(kReset)
                               : text;
      if (!line.empty()) line += std::string(kGap, ' ');
      line += col + 1 < columns && (col + 1) * rows + r < count ? PadRight(styled, cell) : styled;
    }
    out.push_back(Truncate(line, width));
  }
  if (count < n) {
    int left = n - count;
    out.push_back(Truncate(fmt::format("… {} more", left), width));
  }
  return out;
}

}  // namespace mivo::tui
