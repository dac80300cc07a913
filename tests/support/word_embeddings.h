// WordEmbeddings: an embeddings provider for tests that embeds a text as the presence of a few
// words ("install", "deploy", "test", "config"), so that texts about the same thing are near each
// other. Counts its calls, keeps every text it was asked to embed, can be made to fail, and runs a
// hook on every call. Header-only: for
// tests that link the ai package.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ai/backend.h"

namespace mivo::testing {

class WordEmbeddings : public ai::Embeddings {
 public:
  std::expected<ai::EmbedResult, Error> Embed(const CancelCtx&,
                                              const std::vector<std::string>& texts) override {
    ++calls;
    {
      std::lock_guard lock(mu_);
      texts_.insert(texts_.end(), texts.begin(), texts.end());
    }
    if (on_embed) on_embed();
    if (fail) return std::unexpected(Error::New("embedding server down"));
    ai::EmbedResult r;
    for (const auto& t : texts) {
      std::vector<double> v;
      for (const char* w : {"install", "deploy", "test", "config"}) {
        v.push_back(t.find(w) != std::string::npos ? 1.0 : 0.0);
      }
      v.push_back(0.01);
      r.vectors.push_back(v);
    }
    return r;
  }
  std::atomic<int> calls = 0;
  std::atomic<bool> fail = false;
  std::function<void()> on_embed;  // set before indexing starts

  // Every text embedded so far, in the order the calls came.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;  // guarded by mu_
};

}  // namespace mivo::testing
