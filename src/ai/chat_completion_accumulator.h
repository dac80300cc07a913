// Folds the chunks of a streamed Chat Completions reply into one completion: content fragments per
// choice index, tool-call fragments per tool-call index (name and arguments joined, id and type
// taken where given), usage counters added up. Not thread-safe: one accumulator per reply.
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

  // Folds one chunk. A chunk whose id differs from the completion's (the first id seen) is not
  // folded.
  // kInvalid leaves a description in problem().
  Result Add(const nlohmann::json& chunk);

  const std::string& id() const { return id_; }
  const std::vector<ChatCompletionChoice>& choices() const { return choices_; }
  const ChatCompletionUsage& usage() const { return usage_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string id_;
  std::vector<ChatCompletionChoice> choices_;
  ChatCompletionUsage usage_;
  std::string problem_;
};

}  // namespace mivo::ai
