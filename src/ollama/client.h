// The Ollama chat client: POST "/api/chat" with a streamed reply of one JSON object per line.
// Thread-safe: calls share nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "ollama/chat_stream_reader.h"
#include "ollama/types.h"

namespace mivo::ollama {

// Sends the conversation and streams the reply; `on_delta` (optional) receives "thinking",
// "assistant" and "error" texts on the caller's thread, and a "debug" notice before each retry of
// a busy or unreachable server (net/retry.h). `think` absent or false sends no "think";
// any other value is sent as it is. When the server answers that the model does not support
// thinking, the request goes once more without "think", and "think" is left out for that server
// and model for the rest of the process. With `num_ctx`, the request carries
// "options": {"num_ctx": N}: many installs default to a few thousand tokens and silently cut the
// system prompt and the tool definitions. The base URL is used unchanged as the prefix of
// "/api/chat".
[[nodiscard]] std::expected<ChatResponse, Error> ChatStream(
    const CancelCtx& ctx, const std::string& baseURL, const std::string& model,
    const std::vector<Message>& messages, const std::vector<ToolDef>& tools,
    const std::optional<nlohmann::json>& think, const OnDelta& on_delta,
    std::optional<int64_t> num_ctx = std::nullopt);

}  // namespace mivo::ollama
