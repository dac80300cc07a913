/*
 * Measures requests in bytes and turns them into tokens through one learned rate. A reported
 * prompt count sets the rate, a refusal can only raise it, and estimates read it along with the
 * last count. Two cutters shorten tool results in place, one to a given cap and one to a cap it
 * searches for. The remaining checks judge from an error's text or a prompt count whether a
 * request was too large.
 */
#include "agent/request_fit.h"

#include <algorithm>

#include "core/output_budget.h"
#include "core/strings.h"

namespace mivo::agent {

namespace {

constexpr size_t kMinToolResult = 1024;
// Any text has more than a token per 5 bytes and fewer than 2 per 3: a count outside that is
// not believed.
constexpr double kMinTokensPerByte = 1.0 / 5;
constexpr double kMaxTokensPerByte = 2.0 / 3;

size_t MessageBytes(const Message& m) {
  size_t n = m.Role.size() + m.Content.size() + m.ToolName.size() + 8;
  for (const ToolCall& call : m.ToolCalls) {
    n += call.Function.Name.size() + 16;
    if (!call.Function.Arguments.is_null()) n += call.Function.Arguments.dump().size();
  }
  return n;
}

size_t ToolBytes(const ToolDef& t) {
  size_t n = t.Function.Name.size() + t.Function.Description.size() + 32;
  if (!t.Function.Parameters) return n;
  if (t.Function.Parameters->Raw) return n + t.Function.Parameters->Raw->dump().size();
  for (const auto& [name, prop] : t.Function.Parameters->Properties) {
    n += name.size() + prop.Type.size() + prop.Description.size() + 24;
  }
  return n;
}

}  // namespace

size_t RequestBytes(const std::vector<Message>& msgs, const std::vector<ToolDef>& tools) {
  size_t n = 0;
  for (const Message& m : msgs) n += MessageBytes(m);
  for (const ToolDef& t : tools) n += ToolBytes(t);
  return n;
}

void RequestSizer::Observe(size_t bytes, const ai::Stats& stats) {
  // A count of 0 means not reported: the earlier rate and count stay.
  if (bytes == 0 || stats.PromptTokens <= 0) return;
  double rate = static_cast<double>(stats.PromptTokens) / static_cast<double>(bytes);
  tokens_per_byte_ = std::clamp(rate, kMinTokensPerByte, kMaxTokensPerByte);
  counted_ = true;
  counted_tokens_ = stats.PromptTokens;
  counted_bytes_ = bytes;
}

void RequestSizer::Refused(size_t bytes, int64_t budget) {
  if (bytes == 0 || budget <= 0) return;
  double rate = static_cast<double>(budget) / static_cast<double>(bytes);
  // A refusal of 16384 bytes at a budget of 8192 gives 0.5 and lifts a rate of 1/3; 32768 bytes
  // would give 0.25 and change nothing.
  tokens_per_byte_ =
      std::clamp(std::max(tokens_per_byte_, rate), kMinTokensPerByte, kMaxTokensPerByte);
}

int64_t RequestSizer::Estimate(size_t bytes) const {
  auto at_rate = [&](double n) { return static_cast<int64_t>(n * tokens_per_byte_); };
  int64_t estimate = at_rate(static_cast<double>(bytes)) + 1;
  if (counted_) {
    // Signed, since the request may be smaller than the counted one. With 3000 tokens counted for
    // 4000 bytes the rate is clamped to 2/3; 4300 bytes then give 2867 by rate alone but about
    // 3200 from the count, and the larger wins.
    double added = static_cast<double>(bytes) - static_cast<double>(counted_bytes_);
    estimate = std::max(estimate, counted_tokens_ + at_rate(added));
  }
  return estimate;
}

size_t RequestSizer::BytesFor(int64_t tokens) const {
  // Negative tokens become 0, as converting a negative double to size_t is undefined; the clamps
  // keep the divisor above 0.
  return static_cast<size_t>(static_cast<double>(std::max<int64_t>(tokens, 0)) / tokens_per_byte_);
}

bool CapToolResults(std::vector<Message>& history, size_t begin, size_t end, size_t cap) {
  cap = std::max(cap, kMinToolResult);
  bool changed = false;
  for (size_t i = begin; i < std::min(end, history.size()); ++i) {
    Message& m = history[i];
    if (m.Role != "tool" || m.Content.size() <= cap + 128) continue;
    m.Content = CutToBudget(m.Content, cap);
    changed = true;
  }
  return changed;
}

bool ShrinkToolResults(std::vector<Message>& history, size_t excess) {
  // The largest cap on a tool result's size that frees `excess` bytes.
  std::vector<size_t> sizes;
  for (const Message& m : history) {
    if (m.Role == "tool" && m.Content.size() > kMinToolResult) sizes.push_back(m.Content.size());
  }
  if (sizes.empty() || excess == 0) return false;
  auto freed = [&](size_t cap) {
    size_t n = 0;
    for (size_t s : sizes) n += s > cap ? s - cap : 0;
    return n;
  };
  // Bisection: freed() never grows as the cap rises, lo frees enough and hi too little. For sizes
  // 5000 and 3000 and an excess of 2500 it ends at 2750, as 2250 + 250 = 2500.
  size_t lo = kMinToolResult, hi = *std::max_element(sizes.begin(), sizes.end());
  if (freed(lo) < excess) {
    hi = lo;  // everything down to the floor is all there is
  } else {
    while (lo + 1 < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (freed(mid) >= excess) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    hi = lo;
  }
  bool changed = false;
  for (Message& m : history) {
    // The cut adds a line of its own: a result only a little over the cap stays whole.
    if (m.Role != "tool" || m.Content.size() <= hi + 128) continue;
    m.Content = CutToBudget(m.Content, hi);
    changed = true;
  }
  return changed;
}

bool IsContextOverflow(const Error& err) {
  if (!err) return false;
  // The signs below are in lower case, and must stay so to match.
  std::string text = AsciiLower(err.Text());
  for (std::string_view sign : {"exceed_context_size_error", "maximum context length",
                                "context_length_exceeded", "exceeds the available context size",
                                "greater than the context length", "prompt is too long"}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return false;
}

bool LooksTruncated(size_t bytes, const ai::Stats& stats, int64_t budget) {
  if (stats.PromptTokens <= 0 || budget <= 0) return false;
  // Over budget even at the lowest rate: 50000 bytes make 10000 tokens against a budget of 8000. A
  // reported 4096 then counts as truncated, since 40960 is below 50000.
  bool should_not_fit =
      static_cast<double>(bytes) * kMinTokensPerByte > static_cast<double>(budget);
  return should_not_fit && stats.PromptTokens * 10 < static_cast<int64_t>(bytes);
}

}  // namespace mivo::agent
