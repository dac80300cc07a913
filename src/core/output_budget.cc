#include "core/output_budget.h"

#include "core/utf8.h"

namespace mivo {

std::string CutToBudget(std::string_view text, size_t budget) {
  if (text.size() <= budget) return std::string(text);
  size_t half = budget / 2;
  // Both cuts move to a character's start, so neither end begins or ends inside one.
  size_t head_end = half;
  while (head_end > 0 && IsUtf8Continuation(text[head_end])) --head_end;
  size_t tail_start = text.size() - half;
  while (tail_start < text.size() && IsUtf8Continuation(text[tail_start])) ++tail_start;
  std::string out = std::string(text.substr(0, head_end));
  if (!out.ends_with('\n')) out += '\n';
  out += "[... " + std::to_string(tail_start - head_end) + " bytes of output left out ...]\n";
  out += text.substr(tail_start);
  return IsValidUtf8(out) ? out : SanitizeUtf8(out);
}

}  // namespace mivo
