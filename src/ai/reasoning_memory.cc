/*
 * Carries a model's encrypted reasoning items from one response into the next request. Remember
 * stores them under a key built from the answer's text and calls; Restore builds the same key from
 * each assistant message and splices the matching items into the input list. The two sides share
 * only that key, so a message changed in between gets nothing back.
 */
#include "ai/reasoning_memory.h"

namespace mivo::ai {

std::string ReasoningMemory::Key(const Message& answer) {
  // The control characters keep text, call name and arguments apart, so that "ab" with call "c"
  // and "a" with call "bc" give different keys.
  std::string key = answer.Content;
  for (const ToolCall& call : answer.ToolCalls) {
    key += '\x1f' + call.Function.Name + '\x1e' + call.Function.Arguments.dump();
  }
  return key;
}

void ReasoningMemory::Remember(const Message& answer, const nlohmann::json& output) {
  if (answer.ToolCalls.empty() || !output.is_array()) return;
  nlohmann::ordered_json reasoning = nlohmann::ordered_json::array();
  for (const auto& item : output) {
    // Without its encrypted content an item names only what the server did not store.
    if (item.is_object() && item.value("type", "") == "reasoning" &&
        item.contains("encrypted_content")) {
      reasoning.push_back(nlohmann::ordered_json::parse(item.dump()));
    }
  }
  if (reasoning.empty()) return;
  MutexLock lock(mu_);
  kept_.emplace_back(Key(answer), std::move(reasoning));
  if (kept_.size() > kAnswers) kept_.pop_front();
}

void ReasoningMemory::Restore(const std::vector<Message>& messages,
                              nlohmann::ordered_json& items) const {
  std::vector<nlohmann::ordered_json> per_answer;  // by assistant message, in order
  {
    MutexLock lock(mu_);
    if (kept_.empty()) return;
    for (const Message& m : messages) {
      if (m.Role != "assistant") continue;
      std::string key = Key(m);
      nlohmann::ordered_json found;
      // No break: of equal keys the newest wins. Without a match `found` stays null, which holds
      // the message's place in the count below.
      for (const auto& [k, reasoning] : kept_) {
        if (k == key) found = reasoning;
      }
      per_answer.push_back(std::move(found));
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  size_t answer = 0;
  for (auto& item : items) {
    if (item.value("type", "") == "message" && item.value("role", "") == "assistant") {
      if (answer < per_answer.size() && per_answer[answer].is_array()) {
        for (auto& r : per_answer[answer]) out.push_back(std::move(r));
      }
      ++answer;
    }
    out.push_back(std::move(item));
  }
  items = std::move(out);
}

}  // namespace mivo::ai
