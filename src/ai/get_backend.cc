/*
 * Builds a chat backend or an embeddings provider from environment variables, or returns an error
 * when no model name is found. GetBackend acts on the result of ChooseBackend, so the two follow
 * the same rules; GetEmbeddings reads the variables itself but tests OLLAMA_HOST in the same way.
 * Server URLs pass through RedactURL before they are logged.
 */
#include "ai/get_backend.h"

#include "ai/ollama.h"
#include "ai/openai.h"
#include "ai/openai_chat.h"
#include "ai/openai_embeddings.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/redact_url.h"

namespace mivo::ai {

namespace {

constexpr const char* kDefaultOpenAIRoot = "http://127.0.0.1:8080";

std::string Trimmed(const char* name) { return std::string(TrimSpace(GetEnv(name))); }

// Callers append "/v1/", so the value is the server root: one that already ended in /v1 would give
// /v1/v1/.
std::string OpenAIRoot() {
  std::string root = Trimmed("OPENAI_BASE_URL");
  return root.empty() ? kDefaultOpenAIRoot : root;
}

bool UseChatCompletions() {
  std::string v = AsciiLower(Trimmed("OPENAI_USE_CHAT_COMPLETIONS"));
  // A value of " Yes " is trimmed and lowered to "yes" and counts; any other text, such as "on",
  // counts as off.
  return v == "1" || v == "true" || v == "yes";
}

}  // namespace

BackendChoice ChooseBackend(const std::string& modelDefault) {
  const bool ollama = !Trimmed("OLLAMA_HOST").empty();
  BackendChoice choice;
  choice.kind = ollama                 ? "ollama"
                : UseChatCompletions() ? "openai-chat-completions"
                                       : "openai-responses";
  // Taken untrimmed: a name of blanks is not empty, so it does not fall back to modelDefault and
  // GetBackend rejects it.
  choice.model = GetEnv(ollama ? "OLLAMA_MODEL" : "OPENAI_MODEL");
  if (choice.model.empty()) choice.model = modelDefault;
  return choice;
}

std::expected<std::shared_ptr<Backend>, Error> GetBackend(const std::string& modelDefault) {
  BackendChoice choice = ChooseBackend(modelDefault);
  const std::string& model = choice.model;
  if (choice.kind == "ollama") {
    std::string host = GetEnv("OLLAMA_HOST");
    if (TrimSpace(model).empty()) {
      return std::unexpected(
          Error::New("ai: no model configured (set OLLAMA_MODEL or OPENAI_MODEL)"));
    }
    Logf("Using Ollama backend at {} with model {}", net::RedactURL(host), model);
    return NewOllamaBackend(host, model);
  }

  std::string root = OpenAIRoot();
  if (TrimSpace(model).empty()) {
    return std::unexpected(Error::New("ai: no model configured (set OPENAI_MODEL)"));
  }
  std::string base = root + "/v1/";
  if (choice.kind == "openai-chat-completions") {
    Logf("Using OpenAI Chat Completions backend at {} with model {}", net::RedactURL(root), model);
    return NewOpenAIChatCompletionsBackend(base, model);
  }
  Logf("Using OpenAI Responses API backend at {} with model {}", net::RedactURL(root), model);
  return NewOpenAIBackend(base, model);
}

std::expected<std::shared_ptr<Embeddings>, Error> GetEmbeddings() {
  std::string host = Trimmed("OLLAMA_HOST");
  if (!host.empty()) {
    std::string model = Trimmed("OLLAMA_EMBED_MODEL");
    // Embeddings fall back to the chat model's name, but no default is passed in as for chat, so
    // with both unset this fails.
    if (model.empty()) model = Trimmed("OLLAMA_MODEL");
    if (model.empty()) {
      return std::unexpected(
          Error::New("ai: no embedding model configured (set OLLAMA_EMBED_MODEL or OLLAMA_MODEL)"));
    }
    Logf("Using Ollama embeddings at {} with model {}", net::RedactURL(host), model);
    return NewOllamaEmbeddings(host, model);
  }
  std::string model = Trimmed("OPENAI_EMBEDDING_MODEL");
  if (model.empty()) model = Trimmed("OPENAI_MODEL");
  if (model.empty()) {
    return std::unexpected(Error::New(
        "ai: no embedding model configured (set OPENAI_EMBEDDING_MODEL or OPENAI_MODEL)"));
  }
  return NewOpenAIEmbeddings(OpenAIRoot() + "/v1/", model);
}

}  // namespace mivo::ai
