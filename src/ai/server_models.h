// The models the configured server has: Ollama's GET /api/tags, GET /v1/models on the others
// (vLLM, llama.cpp, LM Studio, OpenAI and gateways). Thread-safe; one request per call.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "settings/settings.h"

namespace mivo::ai {

// The model names the server lists, in its order; an error when it cannot be asked or answers
// with something else than a list.
[[nodiscard]] std::expected<std::vector<std::string>, Error> ListServerModels(
    const CancelCtx& ctx, const settings::Models& models);

// Reads a reply of either listing: {"models": [{"name": ...}]} or {"data": [{"id": ...}]}.
[[nodiscard]] std::expected<std::vector<std::string>, Error> ParseModelList(
    const std::string& body);

}  // namespace mivo::ai
