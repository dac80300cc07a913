#include "core/unified_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace mivo {
namespace {

// Above this many cells the middle of a change is shown as all removed, then all added, rather
// than matched line by line.
constexpr size_t kMaxMatchCells = 4'000'000;

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    size_t len = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

enum class Op { kSame, kRemove, kAdd };
struct Step {
  Op op;
  std::string_view line;
};

// Longest-common-subsequence matching of the lines between the common start and end.
void MatchMiddle(const std::vector<std::string_view>& a, size_t a0, size_t a1,
                 const std::vector<std::string_view>& b, size_t b0, size_t b1,
                 std::vector<Step>& steps) {
  size_t n = a1 - a0, m = b1 - b0;
  if (n * m > kMaxMatchCells) {
    for (size_t i = a0; i < a1; ++i) steps.push_back({Op::kRemove, a[i]});
    for (size_t j = b0; j < b1; ++j) steps.push_back({Op::kAdd, b[j]});
    return;
  }
  std::vector<int> len((n + 1) * (m + 1), 0);  // len[i][j]: LCS of a[i..] and b[j..]
  auto at = [&](size_t i, size_t j) -> int& { return len[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      at(i, j) =
          a[a0 + i] == b[b0 + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[a0 + i] == b[b0 + j]) {
      steps.push_back({Op::kSame, a[a0 + i]});
      ++i, ++j;
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      steps.push_back({Op::kRemove, a[a0 + i++]});  // removals first, as diff shows them
    } else {
      steps.push_back({Op::kAdd, b[b0 + j++]});
    }
  }
}

void AppendLine(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (!line.ends_with('\n')) out += "\n";
}

}  // namespace

UnifiedDiff MakeUnifiedDiff(std::string_view before, std::string_view after, int context) {
  std::vector<std::string_view> a = SplitLines(before), b = SplitLines(after);
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;
  std::vector<Step> steps;
  for (size_t i = 0; i < head; ++i) steps.push_back({Op::kSame, a[i]});
  MatchMiddle(a, head, a.size() - tail, b, head, b.size() - tail, steps);
  for (size_t i = a.size() - tail; i < a.size(); ++i) steps.push_back({Op::kSame, a[i]});

  UnifiedDiff diff;
  const size_t ctx = static_cast<size_t>(std::max(context, 0));
  size_t k = 0;
  // Line numbers (1-based) in before and after at step k.
  std::vector<int> line_a(steps.size() + 1, 1), line_b(steps.size() + 1, 1);
  for (size_t s = 0; s < steps.size(); ++s) {
    line_a[s + 1] = line_a[s] + (steps[s].op != Op::kAdd);
    line_b[s + 1] = line_b[s] + (steps[s].op != Op::kRemove);
  }
  while (k < steps.size()) {
    if (steps[k].op == Op::kSame) {
      ++k;
      continue;
    }
    // A hunk: from `context` lines before this change to `context` lines after the last change
    // that is no more than 2 * context unchanged lines away from the one before it.
    size_t start = k >= ctx ? k - ctx : 0;
    size_t end = k;
    size_t same_run = 0;
    for (size_t s = k; s < steps.size(); ++s) {
      if (steps[s].op == Op::kSame) {
        if (++same_run > 2 * ctx) break;
      } else {
        same_run = 0;
        end = s + 1;
      }
    }
    size_t stop = std::min(end + ctx, steps.size());
    int count_a = line_a[stop] - line_a[start], count_b = line_b[stop] - line_b[start];
    // An empty side is numbered by the line before it, as diff does.
    int first_a = count_a == 0 ? line_a[start] - 1 : line_a[start];
    int first_b = count_b == 0 ? line_b[start] - 1 : line_b[start];
    diff.hunks += fmt::format("@@ -{},{} +{},{} @@\n", first_a, count_a, first_b, count_b);
    for (size_t s = start; s < stop; ++s) {
      switch (steps[s].op) {
        case Op::kSame:
          AppendLine(diff.hunks, ' ', steps[s].line);
          break;
        case Op::kRemove:
          AppendLine(diff.hunks, '-', steps[s].line);
          ++diff.removed;
          break;
        case Op::kAdd:
          AppendLine(diff.hunks, '+', steps[s].line);
          ++diff.added;
          break;
      }
    }
    k = stop;
  }
  return diff;
}

}  // namespace mivo
