// The three backends as the conformance tests drive them: how to make one for a server, where it
// posts, and its recorded replies.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ai/backend.h"
#include "ai/ollama.h"
#include "ai/openai.h"
#include "ai/openai_chat.h"

namespace mivo::ai {

struct BackendKind {
  const char* name;
  std::function<std::shared_ptr<Backend>(const std::string& server_url, const std::string& model)>
      make;
  std::string path;          // where it posts
  std::string content_type;  // of its streamed replies
  std::string model;         // the model of the recorded replies
  // testdata: turns that say "Let me read it." and ask for read_file on main.go, each in the
  // shape of one server that speaks this API
  std::vector<std::string> tool_turns;
  std::string answer_turn;  // testdata: the answer "It prints hello."
};

inline const std::vector<BackendKind>& BackendKinds() {
  static const std::vector<BackendKind> kinds = {
      {"ollama",
       [](const std::string& url, const std::string& model) {
         return NewOllamaBackend(url, model);
       },
       "/api/chat",
       "application/x-ndjson",
       "qwen3:8b",
       {"ollama_tool_turn.ndjson"},
       "ollama_answer_turn.ndjson"},
      {"responses",
       [](const std::string& url, const std::string& model) {
         return NewOpenAIBackend(url + "/v1/", model);
       },
       "/v1/responses",
       "text/event-stream",
       "gpt-5-mini",
       {"responses_tool_turn.sse"},
       "responses_answer_turn.sse"},
      {"chat",
       [](const std::string& url, const std::string& model) {
         return NewOpenAIChatCompletionsBackend(url + "/v1/", model);
       },
       "/v1/chat/completions",
       "text/event-stream",
       "gpt-4.1-mini",
       {"chat_openai_tool_turn.sse", "chat_llamacpp_tool_turn.sse", "chat_lmstudio_tool_turn.sse"},
       "chat_openai_answer_turn.sse"},
  };
  return kinds;
}

// The kind named `name` ("ollama", "responses" or "chat").
inline const BackendKind& KindNamed(std::string_view name) {
  for (const BackendKind& kind : BackendKinds()) {
    if (kind.name == name) return kind;
  }
  throw std::invalid_argument(std::string(name));
}

}  // namespace mivo::ai
