// Embeddings over an OpenAI-compatible POST "embeddings". Requests carry no session header.
// Immutable after construction; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "ai/backend.h"
#include "ai/openai_client.h"

namespace mivo::ai {

class OpenAIEmbeddings : public Embeddings {
 public:
  OpenAIEmbeddings(std::string baseURL, std::string model, OpenAICredentials credentials = {});

  [[nodiscard]] std::expected<EmbedResult, Error> Embed(
      const CancelCtx& ctx, const std::vector<std::string>& texts) override;

  const OpenAIClient& Client() const { return client_; }
  const std::string& Model() const { return model_; }

 private:
  const OpenAIClient client_;
  const std::string model_;
};

// `baseURL` empty leaves the client's default. Makes no request.
std::shared_ptr<Embeddings> NewOpenAIEmbeddings(std::string baseURL, std::string model,
                                                OpenAICredentials credentials = {});

}  // namespace mivo::ai
