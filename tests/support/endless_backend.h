// EndlessBackend: a model that calls a tool on every turn and never finishes, for tests of the
// caps that stop such a model. Each call asks for another file, so it is not a model repeating
// one failing call (agent/repeated_failures.h), which is stopped sooner. Counts its calls.
// Thread-safe. Header-only: for tests that link the ai package.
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
    int n = ++calls;
    ai::ChatResult r;
    r.message = {
        .Role = "assistant",
        .Content = "still looking",
        .ToolCalls = {Call("read_file", {{"path", "missing-" + std::to_string(n) + ".txt"}})}};
    return r;
  }
  std::atomic<int> calls = 0;
};

}  // namespace mivo::testing
