// The OpenAI Responses API backend: one streamed POST "responses" per model turn. Call ids are
// numbered over the whole conversation (call_ids.h), since the conversation keeps none.
// Keeps the reasoning items of its answers for their tool loop (reasoning_memory.h); thread-safe.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ai/backend.h"
#include "ai/openai_client.h"
#include "ai/reasoning_memory.h"

namespace mivo::ai {

class OpenAIBackend : public Backend {
 public:
  OpenAIBackend(std::string baseURL, std::string model, OpenAICredentials credentials = {});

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
  ReasoningMemory reasoning_;
  // What serves a server that has no Responses API (a 404 or 405 for the path), for the rest of
  // the process.
  const std::shared_ptr<Backend> chat_fallback_;
};

// `baseURL` empty leaves the client's default. Makes no request.
std::shared_ptr<Backend> NewOpenAIBackend(std::string baseURL, std::string model,
                                          OpenAICredentials credentials = {});

struct ResponseInput {
  std::optional<std::string> instructions;  // the first system message
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
};

[[nodiscard]] std::expected<ResponseInput, Error> ToResponseInput(
    const std::vector<Message>& messages);
// An input message of role "user" or "system".
nlohmann::ordered_json InputMessageItem(const std::string& role, const std::string& text);
// An earlier answer of the model, at position `index` of the input.
nlohmann::ordered_json InputOutputMessageItem(size_t index, const std::string& text);
nlohmann::ordered_json ToResponseTools(const std::vector<ToolDef>& tools);
Message MessageFromResponse(const nlohmann::json& response);
Stats StatsFromResponse(const nlohmann::json& response);

// Passes the notices of a retried request to the callback as "debug" fragments.
net::OnRetry DebugNotices(const OnDelta& on_delta);
// `on_delta` with the client's API key taken out of "error" and "debug" fragments, which carry
// what the server said; none when `on_delta` is none.
OnDelta RedactedDiagnostics(const OpenAIClient& client, const OnDelta& on_delta);

// The arguments of a call as JSON text (keys ascending); empty when the call has no map.
std::string ArgumentsText(const ToolCallFunc& f);
// Reads an arguments text into `call`: an empty text is no arguments; a text that is not a JSON
// object leaves empty arguments and sets ArgumentsError to the parse problem and the text received.
void ParseArguments(std::string_view text, ToolCallFunc& call);
// The "parameters" object of a tool: "type", "required" and "properties" of its schema.
nlohmann::ordered_json ToolParameters(const JSONSchema& schema);

}  // namespace mivo::ai
