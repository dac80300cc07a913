// Handles the chunks of a streamed Chat Completions reply: the first choice's content fragments go
// to the callback as they come, each fragment of its tool calls as a "tool_call" with the call's
// name, and every chunk is folded into the completion. Not thread-safe: one
// reader per reply.
#pragma once

#include <memory>
#include <string_view>

#include "ai/backend.h"
#include "ai/chat_completion_accumulator.h"
#include "core/error.h"

namespace mivo::ai {

class ChatCompletionStreamReader {
 public:
  explicit ChatCompletionStreamReader(const OnDelta& on_delta);
  ~ChatCompletionStreamReader();
  // Handles the data of one event; false when reading must end, a failure is then in err(). An
  // event named "error", or a chunk with an "error", is the server's report of a failure.
  bool Event(std::string_view data, std::string_view event = {});
  const Error& err() const { return err_; }
  const ChatCompletionAccumulator& completion() const { return acc_; }
  // True when reading ended at a chunk of another completion: this one was over.
  bool ended_by_other() const { return ended_by_other_; }

  // What the server said of its speed (llama.cpp's "timings"); zeros when nothing.
  struct Timings {
    int64_t prompt_tokens = 0;
    int64_t prompt_ns = 0;
    int64_t generated_tokens = 0;
    int64_t generation_ns = 0;
  };
  const Timings& timings() const { return timings_; }

 private:
  class ChunkScan;
  // kInvalid when the chunk is not one the fast path handles.
  ChatCompletionAccumulator::Result FastEvent(std::string_view data);

  const OnDelta& on_delta_;
  std::unique_ptr<ChunkScan> scan_;
  ChatCompletionAccumulator acc_;
  Timings timings_;
  Error err_;
  bool ended_by_other_ = false;
};

}  // namespace mivo::ai
