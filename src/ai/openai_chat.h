// The OpenAI Chat Completions backend: one streamed POST "chat/completions" per model turn, with
// call ids as in the Responses backend. Reasoning deltas the server sends show as thinking.
// Immutable after construction; thread-safe.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ai/backend.h"
#include "ai/chat_completion_accumulator.h"
#include "ai/openai_client.h"

namespace mivo::ai {

class OpenAIChatBackend : public Backend {
 public:
  OpenAIChatBackend(std::string baseURL, std::string model, OpenAICredentials credentials = {});

  [[nodiscard]] std::expected<ChatResult, Error> ChatStream(const CancelCtx& ctx,
                                                            const std::vector<Message>& messages,
                                                            const std::vector<ToolDef>& tools,
                                                            std::optional<bool> think,
                                                            const OnDelta& on_delta) override;

  const OpenAIClient& Client() const { return client_; }
  const std::string& Model() const { return model_; }

 private:
  const OpenAIClient client_;
  const std::string model_;
};

// `baseURL` empty leaves the client's default. Makes no request.
std::shared_ptr<Backend> NewOpenAIChatCompletionsBackend(std::string baseURL, std::string model,
                                                         OpenAICredentials credentials = {});

[[nodiscard]] std::expected<nlohmann::ordered_json, Error> ToChatCompletionMessages(
    const std::vector<Message>& messages);
nlohmann::ordered_json ToChatCompletionTools(const std::vector<ToolDef>& tools);
Message MessageFromChatCompletionChoice(const ChatCompletionChoice& choice);
Stats StatsFromChatCompletionUsage(const ChatCompletionUsage& usage);
// A whole (not streamed) completion in the form of one stream chunk: each choice's "message"
// becomes its "delta", and its tool calls get their positions as "index".
nlohmann::json CompletionAsChunk(nlohmann::json completion);

}  // namespace mivo::ai
