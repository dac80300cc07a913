// Folds the chunks of a streamed Chat Completions reply into one completion: content fragments per
// choice index, tool-call fragments per tool-call index (name and arguments joined, id and type
// taken where given), the last finish reason per choice, and the last usage given (servers that
// repeat their cumulative usage on every chunk count it once). A fragment without "index" belongs
// to the last call unless it brings a new id, which starts the next call. Not thread-safe: one
// accumulator per reply.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mivo::ai {

struct ChatCompletionToolCall {
  std::string id;
  std::string type;
  std::string name;
  std::string arguments;
};

struct ChatCompletionChoice {
  std::string content;
  std::vector<ChatCompletionToolCall> tool_calls;
  std::string finish_reason;  // "stop", "tool_calls", "length", ...; empty until the server says
};

struct ChatCompletionUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cached_tokens = 0;     // prompt_tokens_details.cached_tokens
  int64_t reasoning_tokens = 0;  // completion_tokens_details.reasoning_tokens
};

class ChatCompletionAccumulator {
 public:
  enum class Result { kFolded, kOtherCompletion, kInvalid };

  // Bounds on the indexes a server may name, so that a bad one cannot claim unbounded memory.
  static constexpr int64_t kMaxChoices = 128;
  static constexpr int64_t kMaxToolCalls = 1024;

  // Folds one chunk. A chunk whose id differs from the completion's (the first id seen) is not
  // folded.
  // kInvalid leaves a description in problem().
  Result Add(const nlohmann::json& chunk);
  // Folds a chunk that carries at most one choice with only content: the common chunk, decoded
  // on a fast path. The same rules as Add.
  Result AddContent(const std::string& id, std::optional<int64_t> index, const std::string& content,
                    const std::string& finish_reason = {});

  const std::string& id() const { return id_; }
  const std::vector<ChatCompletionChoice>& choices() const { return choices_; }
  const ChatCompletionUsage& usage() const { return usage_; }
  const std::string& problem() const { return problem_; }

 private:
  // Checks the chunk's id against the completion's; false for another completion.
  bool SameCompletion(const std::string* id);
  // The choice at `index`, created when new; nullptr when the index is out of range.
  ChatCompletionChoice* Choice(int64_t index);

  std::string id_;
  std::vector<ChatCompletionChoice> choices_;
  ChatCompletionUsage usage_;
  std::string problem_;
};

}  // namespace mivo::ai
