// Keeping each request within the model's window. Before a request is sent its size is estimated
// from what it holds now, new tool results included: the server's count for the last request
// plus what was added since, at the rate of tokens per byte that count showed (a cautious 1
// token per 3 bytes before any count), and never less than all its bytes at that rate. At 80 % of
// the budget the older part of the conversation is summarized (compact.h); when what is kept is
// still too large, the largest tool results are cut to their head and tail. A server's answer
// that the request did not fit is recognised so that the loop can fit it and try once more.
// Not thread-safe: one RequestSizer per run.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/agent.h"

namespace mivo::agent {

// The share of the budget at which a request is made smaller.
inline constexpr double kCompactThreshold = 0.8;

// Bytes of what a request carries: the messages' text, calls and names; tool definitions.
size_t RequestBytes(const std::vector<Message>& msgs, const std::vector<ToolDef>& tools);

class RequestSizer {
 public:
  // After a model call: the server counted `stats.PromptTokens` for `bytes`.
  void Observe(size_t bytes, const ai::Stats& stats);
  // After the server refused `bytes` as too large for `budget` tokens: the rate is at least that.
  void Refused(size_t bytes, int64_t budget);
  // The conversation was made smaller: the last count no longer describes it.
  void Forget() { counted_ = false; }
  int64_t Estimate(size_t bytes) const;
  // About how many bytes make `tokens`, at the rate of the last count.
  size_t BytesFor(int64_t tokens) const;

 private:
  double tokens_per_byte_ = 1.0 / 3;
  bool counted_ = false;
  int64_t counted_tokens_ = 0;
  size_t counted_bytes_ = 0;
};

// Cuts the largest "tool" messages of `history` to head and tail (never below 1 KiB each) until
// their bytes shrank by at least `excess`, or no result can be cut further. True when any was.
bool ShrinkToolResults(std::vector<Message>& history, size_t excess);

// Cuts every "tool" message of history[begin, end) longer than `cap` bytes to its head and tail
// (never below 1 KiB). True when any was.
bool CapToolResults(std::vector<Message>& history, size_t begin, size_t end, size_t cap);

// The share of the budget one tool result may keep when the request must shrink: a result of the
// latest messages, and an older one, which the model has seen and acted on.
inline constexpr double kToolResultShare = 0.25;
inline constexpr double kOlderToolResultShare = 1.0 / 16;

// Whether a failed model call was the server saying the request exceeds the model's context
// (llama.cpp "exceed_context_size_error", vLLM and OpenAI "maximum context length" and
// "context_length_exceeded", and the like).
bool IsContextOverflow(const Error& err);

// Whether an answer's prompt count is far below what was sent (below a token per 10 bytes of a
// request that should not have fit): Ollama cuts an overlong prompt silently.
bool LooksTruncated(size_t bytes, const ai::Stats& stats, int64_t budget);

}  // namespace mivo::agent
