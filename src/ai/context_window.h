// Learning the model's context window from its server, so that the compaction budget fits the
// model actually served instead of a fixed figure: Ollama's /api/show (the model's context
// length, or the num_ctx its parameters set), llama.cpp's /props (n_ctx), vLLM's and gateways'
// /v1/models (max_model_len, context_length) and LM Studio's /api/v0/models
// (loaded_context_length, max_context_length). The user's settings win: a budget the user set
// stays, and so does a num_ctx the user set. For Ollama one num_ctx is then fixed for the whole
// run, so the server never reloads the model between requests. Thread-safe: no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "settings/settings.h"

namespace mivo::ai {

struct ContextWindow {
  int64_t tokens = 0;
  std::string source;              // where the figure came from: "llama.cpp /props n_ctx"
  std::optional<int64_t> num_ctx;  // Ollama: the context size to ask for in every request
};

// The most an Ollama run asks for when nothing else says: a larger context costs memory the
// machine may not have.
inline constexpr int64_t kOllamaNumCtxCap = 32768;

// Asks the server `models` points at about `model`; nothing when it does not say (or cannot be
// reached within `ctx`).
std::optional<ContextWindow> LearnContextWindow(const CancelCtx& ctx,
                                                const settings::Models& models,
                                                const std::string& model);

// The budget for a window: the window less a reserve for the model's answer.
int64_t BudgetForWindow(int64_t window);

// Puts what was learned into `s` where the user set nothing; returns the log line that says what
// was used and where it came from.
std::string ApplyContextWindow(settings::Settings& s, const ContextWindow& window);

}  // namespace mivo::ai
