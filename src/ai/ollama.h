// The Ollama backend and embeddings provider: adapters from the backend contract to the Ollama
// wire client. Each holds only its base URL and model; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "ai/backend.h"

namespace mivo::ai {

class OllamaBackend : public Backend {
 public:
  // `num_ctx`: the context size every request asks for; none leaves the server's.
  OllamaBackend(std::string baseURL, std::string model,
                std::optional<int64_t> num_ctx = std::nullopt)
      : baseURL_(std::move(baseURL)), model_(std::move(model)), num_ctx_(num_ctx) {}

  [[nodiscard]] std::expected<ChatResult, Error> ChatStream(const CancelCtx& ctx,
                                                            const std::vector<Message>& messages,
                                                            const std::vector<ToolDef>& tools,
                                                            std::optional<bool> think,
                                                            const OnDelta& on_delta) override;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& Model() const { return model_; }
  std::optional<int64_t> NumCtx() const { return num_ctx_; }

 private:
  const std::string baseURL_;
  const std::string model_;
  const std::optional<int64_t> num_ctx_;
};

class OllamaEmbeddings : public Embeddings {
 public:
  OllamaEmbeddings(std::string baseURL, std::string model)
      : baseURL_(std::move(baseURL)), model_(std::move(model)) {}

  [[nodiscard]] std::expected<EmbedResult, Error> Embed(
      const CancelCtx& ctx, const std::vector<std::string>& texts) override;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& Model() const { return model_; }

 private:
  const std::string baseURL_;
  const std::string model_;
};

// Records of the two strings; no request is made.
std::shared_ptr<Backend> NewOllamaBackend(std::string baseURL, std::string model,
                                          std::optional<int64_t> num_ctx = std::nullopt);
std::shared_ptr<Embeddings> NewOllamaEmbeddings(std::string baseURL, std::string model);

}  // namespace mivo::ai
