/*
 * Turns the model settings into a ready chat backend or embeddings client. ChooseBackend settles
 * the kind and the model name without building anything; GetBackend follows that choice, refuses a
 * blank model, and wraps the new backend if a reasoning option is set. Embeddings take their own
 * path with other model fallbacks, but share the rule that a non-blank Ollama host wins over the
 * OpenAI settings.
 */
#include "ai/get_backend.h"

#include "ai/ollama.h"
#include "ai/openai.h"
#include "ai/openai_chat.h"
#include "ai/openai_embeddings.h"
#include "ai/reasoning_override.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/redact_url.h"

namespace mivo::ai {

namespace {

constexpr const char* kDefaultOpenAIRoot = "http://127.0.0.1:8080";

std::string Trimmed(const settings::Value<std::string>& v) { return std::string(TrimSpace(*v)); }

// A base URL of only spaces counts as unset and gives the local default.
std::string OpenAIRoot(const settings::Models& models) {
  std::string root = Trimmed(models.openai_base_url);
  return root.empty() ? kDefaultOpenAIRoot : root;
}

OpenAICredentials Credentials(const settings::Models& models) {
  return {*models.openai_api_key, *models.openai_org_id, *models.openai_project_id};
}

std::shared_ptr<Backend> WithOptions(std::shared_ptr<Backend> backend,
                                     const settings::Models& models, const std::string& model) {
  // The option has three states: true and false both wrap the backend, and only an unset one
  // leaves it as it is.
  if (std::optional<bool> reasoning = models.Reasoning(model)) {
    return std::make_shared<ReasoningOverride>(std::move(backend), *reasoning);
  }
  return backend;
}

}  // namespace

BackendChoice ChooseBackend(const settings::Models& models, const std::string& modelDefault) {
  const bool ollama = !Trimmed(models.ollama_host).empty();
  BackendChoice choice;
  choice.kind = ollama                            ? "ollama"
                : *models.openai_chat_completions ? "openai-chat-completions"
                                                  : "openai-responses";
  // The model follows the kind: with an Ollama host set, the OpenAI model is ignored even if the
  // Ollama one is empty, and `modelDefault` steps in.
  choice.model = ollama ? *models.ollama_model : *models.openai_model;
  if (choice.model.empty()) choice.model = modelDefault;
  return choice;
}

std::expected<std::shared_ptr<Backend>, Error> GetBackend(const settings::Models& models,
                                                          const std::string& modelDefault) {
  BackendChoice choice = ChooseBackend(models, modelDefault);
  const std::string& model = choice.model;
  if (choice.kind == "ollama") {
    const std::string& host = *models.ollama_host;
    // ChooseBackend replaces only an empty name, so one made of spaces still arrives here;
    // trimming it for the test turns it into an error before a backend is built.
    if (TrimSpace(model).empty()) {
      return std::unexpected(
          Error::New("ai: no model configured (set OLLAMA_MODEL or OPENAI_MODEL)"));
    }
    Logf("Using Ollama backend at {} with model {}", RedactURL(host), model);
    return WithOptions(NewOllamaBackend(host, model, models.NumCtx(model)), models, model);
  }

  std::string root = OpenAIRoot(models);
  if (TrimSpace(model).empty()) {
    return std::unexpected(Error::New("ai: no model configured (set OPENAI_MODEL)"));
  }
  std::string base = root + "/v1/";
  if (choice.kind == "openai-chat-completions") {
    Logf("Using OpenAI Chat Completions backend at {} with model {}", RedactURL(root), model);
    return WithOptions(NewOpenAIChatCompletionsBackend(base, model, Credentials(models)), models,
                       model);
  }
  Logf("Using OpenAI Responses API backend at {} with model {}", RedactURL(root), model);
  return WithOptions(NewOpenAIBackend(base, model, Credentials(models)), models, model);
}

// There is no default model to pass in: a dedicated embedding model is tried first, then the chat
// model of the same provider, and if both are blank the result is an error. No reasoning wrapper
// applies here.
std::expected<std::shared_ptr<Embeddings>, Error> GetEmbeddings(const settings::Models& models) {
  std::string host = Trimmed(models.ollama_host);
  if (!host.empty()) {
    std::string model = Trimmed(models.ollama_embed_model);
    if (model.empty()) model = Trimmed(models.ollama_model);
    if (model.empty()) {
      return std::unexpected(
          Error::New("ai: no embedding model configured (set OLLAMA_EMBED_MODEL or OLLAMA_MODEL)"));
    }
    Logf("Using Ollama embeddings at {} with model {}", RedactURL(host), model);
    return NewOllamaEmbeddings(host, model);
  }
  std::string model = Trimmed(models.openai_embedding_model);
  if (model.empty()) model = Trimmed(models.openai_model);
  if (model.empty()) {
    return std::unexpected(Error::New(
        "ai: no embedding model configured (set OPENAI_EMBEDDING_MODEL or OPENAI_MODEL)"));
  }
  return NewOpenAIEmbeddings(OpenAIRoot(models) + "/v1/", model, Credentials(models));
}

}  // namespace mivo::ai
