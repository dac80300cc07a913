// A backend that asks its model for reasoning as the user's settings say, whatever the agent
// asks: the per-model "reasoning" option. Thread-safe as the backend it wraps.
#pragma once

#include <memory>

#include "ai/backend.h"

namespace mivo::ai {

class ReasoningOverride : public Backend {
 public:
  ReasoningOverride(std::shared_ptr<Backend> inner, bool reasoning)
      : inner_(std::move(inner)), reasoning_(reasoning) {}

  [[nodiscard]] std::expected<ChatResult, Error> ChatStream(const CancelCtx& ctx,
                                                            const std::vector<Message>& messages,
                                                            const std::vector<ToolDef>& tools,
                                                            std::optional<bool> think,
                                                            const OnDelta& on_delta) override {
    return inner_->ChatStream(ctx, messages, tools, reasoning_, on_delta);
  }

  const std::shared_ptr<Backend>& Inner() const { return inner_; }

 private:
  const std::shared_ptr<Backend> inner_;
  const bool reasoning_;
};

}  // namespace mivo::ai
