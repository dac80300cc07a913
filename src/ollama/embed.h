// The Ollama embedding client: POST "/api/embed". Thread-safe: calls share nothing.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "ollama/types.h"

namespace mivo::ollama {

// One vector per input, in input order, with the server's counters. An empty input is an error.
// One trailing "/" of the base URL is dropped before "/api/embed".
[[nodiscard]] std::expected<EmbedResponse, Error> Embed(const CancelCtx& ctx,
                                                        const std::string& baseURL,
                                                        const std::string& model,
                                                        const std::vector<std::string>& inputs);

}  // namespace mivo::ollama
