/*
 * Splits a byte stream into a head that fills once and a tail that slides; total_ counts the bytes
 * passed in, so what was dropped follows by subtraction.
 */
#include "core/bounded_output.h"

#include <fmt/format.h>

#include <algorithm>

namespace mivo {

void BoundedOutput::Append(std::string_view data) {
  total_ += data.size();
  size_t to_head = std::min(data.size(), kept_ - head_.size());
  head_.append(data.substr(0, to_head));
  data.remove_prefix(to_head);
  if (data.empty()) return;
  if (data.size() >= kept_) {
    tail_.assign(data.substr(data.size() - kept_));
    return;
  }
  tail_.append(data);
  // With kept_ 4, a tail of 8 stays whole, while one of 9 loses its first 5, so a trim comes only
  // after more than kept_ new bytes.
  if (tail_.size() > 2 * kept_) tail_.erase(0, tail_.size() - kept_);
}

size_t BoundedOutput::Omitted() const {
  return total_ - head_.size() - std::min(tail_.size(), kept_);
}

std::string BoundedOutput::Text() const {
  std::string_view tail = tail_;
  if (tail.size() > kept_) tail.remove_prefix(tail.size() - kept_);
  size_t omitted = Omitted();
  if (omitted == 0) return head_ + std::string(tail);
  std::string text = head_;
  if (!text.ends_with('\n')) text += '\n';
  text += fmt::format("[... {} bytes of output left out ...]\n", omitted);
  text += tail;
  return text;
}

}  // namespace mivo
