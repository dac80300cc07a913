// Choice of the model server from the settings, made anew on every call: a non-blank Ollama host
// selects Ollama, otherwise an OpenAI-compatible server (Responses API, or Chat Completions when
// the settings ask for it). Thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "ai/backend.h"
#include "core/error.h"
#include "settings/settings.h"

namespace mivo::ai {

// The chat backend; `modelDefault` is used when the settings name no model (OLLAMA_MODEL /
// OPENAI_MODEL). The model's options apply: its context size on Ollama, and whether it is asked
// for reasoning.
[[nodiscard]] std::expected<std::shared_ptr<Backend>, Error> GetBackend(
    const settings::Models& models, const std::string& modelDefault);

// What GetBackend would choose now: the kind of server ("ollama", "openai-responses" or
// "openai-chat-completions") and the model name.
struct BackendChoice {
  std::string kind;
  std::string model;
};
BackendChoice ChooseBackend(const settings::Models& models, const std::string& modelDefault);

// The embeddings provider; its model comes from the settings alone.
[[nodiscard]] std::expected<std::shared_ptr<Embeddings>, Error> GetEmbeddings(
    const settings::Models& models);

}  // namespace mivo::ai
