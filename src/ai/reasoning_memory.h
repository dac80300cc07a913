// The reasoning items of a Responses API model, kept for the rest of its tool loop. A reasoning
// model's chain of thought survives between its tool calls only when its reasoning items (with
// their encrypted content, since nothing is stored on the server) go back with the next request,
// just before the answer they led to. The conversation keeps no thinking, so the backend keeps
// them here, by the answer's content and calls. Thread-safe.
#pragma once

#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/message.h"
#include "core/mutex.h"

namespace mivo::ai {

class ReasoningMemory {
 public:
  // Keeps the "reasoning" items with encrypted content of `output` (a response's output list)
  // for `answer`, when it asks for tools. The oldest are forgotten beyond a few answers.
  void Remember(const Message& answer, const nlohmann::json& output);

  // Puts the kept items of each assistant message of `messages` back into `items` (the input
  // list made of them, in order), before the item of that message.
  void Restore(const std::vector<Message>& messages, nlohmann::ordered_json& items) const;

 private:
  static constexpr size_t kAnswers = 16;
  static std::string Key(const Message& answer);

  mutable Mutex mu_;
  std::deque<std::pair<std::string, nlohmann::ordered_json>> kept_ GUARDED_BY(mu_);
};

}  // namespace mivo::ai
