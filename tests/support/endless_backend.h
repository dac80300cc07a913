// EndlessBackend: a model that calls a tool on every turn and never finishes, for tests of the
// caps that stop such a model. Counts its calls. Thread-safe. Header-only: for tests that link
// the ai package.
#pragma once

#include <atomic>

#include "ai/backend.h"
#include "support/scripted_reply.h"

namespace mivo::testing {

class EndlessBackend : public ai::Backend {
 public:
  std::expected<ai::ChatResult, Error> ChatStream(const CancelCtx& ctx, const std::vector<Message>&,
                                                  const std::vector<ToolDef>&, std::optional<bool>,
                                                  const ai::OnDelta&) override {
    if (Error err = ctx.Err()) return std::unexpected(err);
    ++calls;
    ai::ChatResult r;
    r.message = {.Role = "assistant",
                 .Content = "still looking",
                 .ToolCalls = {Call("read_file", {{"filePath", "missing.txt"}})}};
    return r;
  }
  std::atomic<int> calls = 0;
};

}  // namespace mivo::testing
