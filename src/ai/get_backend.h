// Choice of the model server from the environment, made anew on every call: a non-blank
// OLLAMA_HOST selects Ollama, otherwise an OpenAI-compatible server (Responses API, or Chat
// Completions when OPENAI_USE_CHAT_COMPLETIONS is "1", "true" or "yes"). Thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "ai/backend.h"
#include "core/error.h"

namespace mivo::ai {

// The chat backend; `modelDefault` is used when OLLAMA_MODEL / OPENAI_MODEL is unset or empty.
std::expected<std::shared_ptr<Backend>, Error> GetBackend(const std::string& modelDefault);

// What GetBackend would choose now: the kind of server ("ollama", "openai-responses" or
// "openai-chat-completions") and the model name.
struct BackendChoice {
  std::string kind;
  std::string model;
};
BackendChoice ChooseBackend(const std::string& modelDefault);

// The embeddings provider; its model comes from the environment alone.
std::expected<std::shared_ptr<Embeddings>, Error> GetEmbeddings();

}  // namespace mivo::ai
