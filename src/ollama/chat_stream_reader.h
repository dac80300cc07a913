// Folds the lines of a streamed "/api/chat" reply (one JSON object per line) into the final
// message, passing thinking and answer fragments to the callback as they come. Reads on until the
// "done" chunk, collecting the tool calls of every chunk, because the server sends its counters
// only with "done". Not thread-safe: one reader per reply.
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"
#include "ollama/types.h"

namespace mivo::ollama {

class StreamChunkScan;

struct ChatResponse {
  Message message;
  Stats stats;
  std::string done_reason;  // of the "done" chunk: "stop", "length" (the output limit), ...
};

class ChatStreamReader {
 public:
  ChatStreamReader(const CancelCtx& ctx, const OnDelta& on_delta);
  ~ChatStreamReader();

  // Handles one line; false when reading ends (the "done" chunk, or an error in err()).
  bool Line(std::string_view line);

  // The failure that ended reading, already reported through the callback.
  const Error& err() const { return err_; }
  bool done() const { return done_; }
  // The message so far: the accumulated answer and tool calls; the role and counters of the
  // "done" chunk (without one, the role of the last chunk that carried tool calls).
  ChatResponse Result() const;

 private:
  void Report(const std::string& type, const std::string& text) const;

  const CancelCtx& ctx_;
  std::stop_token stop_;
  const OnDelta& on_delta_;
  std::unique_ptr<StreamChunkScan> scan_;
  std::string content_;
  std::vector<ToolCall> tool_calls_;
  std::string role_;
  Stats stats_;
  std::string done_reason_;
  bool done_ = false;
  Error err_;
};

}  // namespace mivo::ollama
