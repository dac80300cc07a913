/*
 * Adapts the backend contract to the Ollama client: messages and tools are converted on the way
 * out, and the reply, its counts and its durations on the way back. During a chat, deltas pass
 * through a ReplyFilter to the caller, except errors, which are held until the call returns.
 * Embeddings take a shorter path with no streaming.
 */
#include "ai/ollama.h"

#include "ai/next_step.h"
#include "ai/ollama_convert.h"
#include "ai/reply_filter.h"
#include "ollama/client.h"
#include "ollama/embed.h"

namespace mivo::ai {

std::expected<ChatResult, Error> OllamaBackend::ChatStream(const CancelCtx& ctx,
                                                           const std::vector<Message>& messages,
                                                           const std::vector<ToolDef>& tools,
                                                           std::optional<bool> think,
                                                           const OnDelta& on_delta) {
  // Three states reach the client: no value when the caller left the choice open, otherwise an
  // explicit true or false.
  std::optional<nlohmann::json> think_value;
  if (think) think_value = *think;
  ReplyFilter filter(tools, on_delta);
  // The error the client reports is shown with its next step, once it is known.
  std::string reported;
  OnDelta shown;
  // Without a callback `shown` stays empty and `reported` is never filled, which is what keeps the
  // on_delta call in the failure branch from running on an empty function.
  if (on_delta) {
    shown = [&](const std::string& type, const std::string& text) {
      if (type == "error") {
        // Held back because the advice on what to do next is worked out from the returned error,
        // which exists only after the call ends.
        reported = text;
      } else {
        filter.Callback()(type, text);
      }
    };
  }
  auto r = ollama::ChatStream(ctx, baseURL_, model_, ToOllamaMessages(messages),
                              ToOllamaToolDefs(tools), think_value, shown, num_ctx_);
  if (!r) {
    Error err = OllamaNextStep(r.error(), model_);
    // When the streamed text equals the returned error, the caller sees the version with the next
    // step; a differing text is passed on as it came.
    if (!reported.empty()) on_delta("error", reported == r.error().Text() ? err.Text() : reported);
    return std::unexpected(err);
  }
  ChatResult out;
  out.message = FromOllamaMessage(r->message);
  filter.Finish(out.message);
  out.stats.PromptTokens = r->stats.PromptEvalCount;
  out.stats.CompletionTokens = r->stats.EvalCount;
  out.stats.TotalDuration = r->stats.TotalDuration;
  out.cut_at_output_limit = r->done_reason == "length";
  out.stats.PrefillTokens = r->stats.PromptEvalCount;
  out.stats.PrefillDuration = r->stats.PromptEvalDuration;
  out.stats.GenerationTokens = r->stats.EvalCount;
  out.stats.GenerationDuration = r->stats.EvalDuration;
  out.stats.LoadDuration = r->stats.LoadDuration;
  return out;
}

std::expected<EmbedResult, Error> OllamaEmbeddings::Embed(const CancelCtx& ctx,
                                                          const std::vector<std::string>& texts) {
  // An empty list is refused here, before any request.
  if (texts.empty()) return std::unexpected(Error::New("ai embed: empty texts"));
  auto r = ollama::Embed(ctx, baseURL_, model_, texts);
  if (!r) return std::unexpected(r.error());
  EmbedResult out;
  out.vectors = std::move(r->Embeddings);
  out.stats.PromptTokens = r->PromptEvalCount;
  // The prompt count is also the total, as embedding generates no tokens: 12 prompt tokens give 12
  // in both fields.
  out.stats.TotalTokens = r->PromptEvalCount;
  out.stats.Duration = r->TotalDuration;
  return out;
}

std::shared_ptr<Backend> NewOllamaBackend(std::string baseURL, std::string model,
                                          std::optional<int64_t> num_ctx) {
  return std::make_shared<OllamaBackend>(std::move(baseURL), std::move(model), num_ctx);
}

std::shared_ptr<Embeddings> NewOllamaEmbeddings(std::string baseURL, std::string model) {
  return std::make_shared<OllamaEmbeddings>(std::move(baseURL), std::move(model));
}

}  // namespace mivo::ai
