// ScriptedBackend: a model backend for tests that plays a script of replies, one per ChatStream
// call, and records the requests. A call after the last reply fails the test (and the call with
// an error); replies never asked for fail the test when the backend is destroyed or verified.
// Streams "thinking", the content and an unknown output type, as a server may. Thread-safe.
// Header-only: for tests that link the ai package.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "ai/backend.h"
#include "support/script.h"
#include "support/scripted_reply.h"

namespace mivo::testing {

class ScriptedBackend : public ai::Backend {
 public:
  explicit ScriptedBackend(std::vector<ScriptedReply> script)
      : script_("scripted backend", std::move(script)) {}

  std::expected<ai::ChatResult, Error> ChatStream(const CancelCtx& ctx,
                                                  const std::vector<Message>& messages,
                                                  const std::vector<ToolDef>& tools,
                                                  std::optional<bool> think,
                                                  const ai::OnDelta& on_delta) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back({messages, think, static_cast<bool>(on_delta), tools.size()});
    }
    std::optional<ScriptedReply> reply = script_.Next();
    if (!reply) return std::unexpected(Error::New("scripted backend: no reply left"));
    if (Error err = ctx.Err()) return std::unexpected(err);
    if (reply->during) reply->during();
    if (reply->err) {
      if (on_delta) on_delta("error", reply->err.Text());
      return std::unexpected(reply->err);
    }
    if (on_delta && !reply->content.empty()) {
      on_delta("thinking", "hmm");
      on_delta("assistant", reply->content);
      on_delta("other", "dropped");
    }
    ai::ChatResult result;
    result.message = {.Role = "assistant", .Content = reply->content, .ToolCalls = reply->calls};
    result.stats.PromptTokens = reply->prompt_tokens;
    result.stats.CompletionTokens = reply->completion_tokens;
    result.stats.CachedPromptTokens = reply->cached_prompt_tokens;
    result.cut_at_output_limit = reply->cut_at_output_limit;
    return result;
  }

  // Fails the test for replies never asked for.
  void Verify() { script_.Verify(); }

  struct Request {
    std::vector<Message> messages;
    std::optional<bool> think;
    bool streamed;
    size_t tool_count;
  };
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Script<ScriptedReply> script_;
  std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
};

}  // namespace mivo::testing
