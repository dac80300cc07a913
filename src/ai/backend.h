// The contract of a model backend and of an embeddings provider.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/message.h"
#include "core/tool.h"

namespace mivo::ai {

// Accounting of one model call; 0 means not reported.
struct Stats {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CachedPromptTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t TotalDuration = 0;  // nanoseconds
  // Where the server reports how fast it went (Ollama's durations, llama.cpp's "timings"): the
  // tokens it evaluated of the prompt and generated, with the time each took, and the time it
  // spent loading the model. Nanoseconds; 0 when not reported.
  int64_t PrefillTokens = 0;
  int64_t PrefillDuration = 0;
  int64_t GenerationTokens = 0;
  int64_t GenerationDuration = 0;
  int64_t LoadDuration = 0;
};

struct EmbedStats {
  int64_t PromptTokens = 0;
  int64_t TotalTokens = 0;
  int64_t Duration = 0;  // nanoseconds
};

// Called on the caller's thread while a reply streams: type "assistant", "thinking" or "error",
// "debug" for a notice such as the retry of a busy server, and "tool_call" for each fragment of a
// tool call the server streams, with the tool's name as the text (empty while not yet named).
using OnDelta = std::function<void(const std::string& type, const std::string& text)>;

struct ChatResult {
  Message message;
  Stats stats;
  // The server stopped the answer at its output limit ("length"): the text is cut short, and so
  // may be the last tool call.
  bool cut_at_output_limit = false;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Sends the conversation with the tool definitions and streams the reply. `think` absent leaves
  // the server's default. Cancelling `ctx` ends the call with the cancellation error.
  [[nodiscard]] virtual std::expected<ChatResult, Error> ChatStream(
      const CancelCtx& ctx, const std::vector<Message>& messages, const std::vector<ToolDef>& tools,
      std::optional<bool> think, const OnDelta& on_delta) = 0;
};

struct EmbedResult {
  std::vector<std::vector<double>> vectors;  // one per input text, in input order
  EmbedStats stats;
};

class Embeddings {
 public:
  virtual ~Embeddings() = default;
  // An empty list of texts is an error.
  [[nodiscard]] virtual std::expected<EmbedResult, Error> Embed(
      const CancelCtx& ctx, const std::vector<std::string>& texts) = 0;
};

}  // namespace mivo::ai
