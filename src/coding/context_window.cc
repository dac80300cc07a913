/*
 * Asks the model server once for its context window and keeps the token budget derived from the
 * answer; ContextBudget returns the configured budget until there is one.
 */
#include "ai/context_window.h"

#include <chrono>

#include "coding/workflow.h"
#include "core/log.h"

namespace mivo::coding {

namespace {

// How long the first request waits for the server's answer about its window.
constexpr auto kAskTimeout = std::chrono::seconds(3);

}  // namespace

int64_t MivoAgentWorkflow::ContextBudget() const {
  int64_t learned = learned_budget_.load();
  return learned > 0 ? learned : *settings_->agent.max_context_tokens;
}

void MivoAgentWorkflow::LearnContextWindow(const CancelCtx& ctx) {
  // The exchange sets the flag while testing it, so only one of several requests asks, and a
  // failed attempt is not repeated.
  if (backends_ || window_asked_.exchange(true)) return;
  std::optional<ai::ContextWindow> window =
      ai::LearnContextWindow(ctx.WithTimeout(kAskTimeout), settings_->models, Model());
  if (!window) {
    Logf("context window: the server does not say; compaction budget {} tokens",
         *settings_->agent.max_context_tokens);
    return;
  }
  // Fitted on a copy, so that the workflow's settings keep their configured values.
  settings::Settings fitted = *settings_;
  LogLine(ai::ApplyContextWindow(fitted, *window));
  learned_budget_.store(*fitted.agent.max_context_tokens);
  if (*fitted.models.ollama_num_ctx && !settings_->models.ollama_num_ctx.IsSet()) {
    learned_num_ctx_.store(**fitted.models.ollama_num_ctx);
  }
}

}  // namespace mivo::coding
