#include <chrono>

#include "agent/agent.h"
#include "agent/compact.h"
#include "agent/tool_calls.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/shown_error.h"
#include "core/text_format.h"

namespace mivo::agent {

namespace {

constexpr int64_t kMaxIterations = 50;
constexpr int kSummaryAttempts = 5;

std::string DumpHistory(const std::vector<Message>& history) {
  return ToJSON(nlohmann::ordered_json(history));
}

// Fragments of a reply as events. A backend's "error" fragment is not passed on: the loop shows
// the error the call returns, once (ShowFailure).
ai::OnDelta StreamTo(OutputChannel& out) {
  return [&out](const std::string& type, const std::string& text) {
    OutputKind kind;
    if (type == "thinking") {
      kind = KindThinking;
    } else if (type == "assistant") {
      kind = KindAssistantOutput;
    } else if (type == "debug") {
      kind = KindDebug;
    } else {
      return;
    }
    out.Send({.Kind = kind, .Text = text});
  };
}

// Shows a failed model call to the user, and marks the error as shown so that the screen does
// not show it again when the run ends with it. When the run was stopped on purpose, the stop is
// the news, not the broken stream: nothing is shown.
Error ShowFailure(const CancelCtx& cancel, OutputChannel& out, const Error& err) {
  if (cancel.Done()) return err;
  out.Send({.Kind = KindError, .Text = err.Text()});
  return MarkShown(err);
}

void Report(const Agent& agent, const std::vector<Message>& history) {
  if (agent.OnHistory) agent.OnHistory(history);
}

bool AnyStat(const ai::Stats& s) {
  return s.PromptTokens > 0 || s.CompletionTokens > 0 || s.TotalTokens > 0 ||
         s.CachedPromptTokens > 0 || s.ReasoningTokens > 0 || s.TotalDuration > 0;
}

// The statistics line of a model turn, carrying the turn's usage for front ends that add it up.
// Nothing when the backend reported nothing. A server that reports no total (Ollama) gets prompt
// and completion as its total.
void ReportStats(OutputChannel& out, const ai::Stats& stats, std::chrono::nanoseconds wall,
                 int64_t model_turn) {
  if (!AnyStat(stats)) return;
  out.Send({.Kind = KindDebug,
            .Text = FormatAIStatsDebug(stats, wall),
            .Usage = TurnUsage{.prompt_tokens = stats.PromptTokens,
                               .completion_tokens = stats.CompletionTokens,
                               .total_tokens = stats.TotalTokens > 0
                                                   ? stats.TotalTokens
                                                   : stats.PromptTokens + stats.CompletionTokens,
                               .cached_prompt_tokens = stats.CachedPromptTokens,
                               .model_turn = model_turn,
                               .prefill_tokens = stats.PrefillTokens,
                               .prefill_ns = stats.PrefillDuration,
                               .generation_tokens = stats.GenerationTokens,
                               .generation_ns = stats.GenerationDuration,
                               .load_ns = stats.LoadDuration}});
}

// The budget is spent: ask for a checkpoint summary, refusing further tool calls.
// `model_turn` counts the model calls of the run so far.
RunResult Summarize(const CancelCtx& cancel, const Agent& agent, std::vector<Message> history,
                    std::vector<Message> msgs, int64_t model_turn, OutputChannel& out) {
  Message prompt{.Role = "user", .Content = kCompactionSystemPrompt};
  msgs.push_back(prompt);
  auto on_delta = StreamTo(out);
  std::string last;
  for (int attempt = 0; attempt < kSummaryAttempts; ++attempt) {
    auto started = std::chrono::steady_clock::now();
    auto reply = agent.Backend->ChatStream(cancel, msgs, agent.ToolDefs, agent.Think, on_delta);
    auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    if (!reply) {
      Logf("agent: max iterations reached: {}", reply.error());
      return {"", history,
              ShowFailure(cancel, out, Errorf("agent: max iterations reached: {}", reply.error()))};
    }
    ReportStats(out, reply->stats, wall, ++model_turn);
    last = reply->message.Content;
    if (reply->message.ToolCalls.empty()) break;
    msgs.push_back(reply->message);
    for (const ToolCall& call : reply->message.ToolCalls) {
      msgs.push_back(
          {.Role = "tool", .Content = "No tool calls allowed!", .ToolName = call.Function.Name});
    }
  }
  history.push_back(prompt);
  Report(agent, history);
  return {last, std::move(history), InteruptLoop(InteruptMaxRetries)};
}

}  // namespace

Agent New(std::string name, std::shared_ptr<ai::Backend> backend, std::string system_prompt,
          std::vector<ToolDef> tool_defs, bool think, std::shared_ptr<Context> context_builder,
          int64_t max_tool_calls) {
  return Agent{std::move(name),
               std::move(backend),
               std::move(system_prompt),
               std::move(tool_defs),
               think,
               std::move(context_builder),
               max_tool_calls};
}

RunResult RunWithHistory(const std::shared_ptr<Context>& ctx, const Agent& agent,
                         std::vector<Message> history, const std::string& input,
                         OutputChannel& out) {
  Logf("Running agent {} with input: {}\nHistory: {}", agent.Name, input, DumpHistory(history));
  std::vector<Message> msgs = RebuildMsgsAfterCompaction(agent, history);
  if (!input.empty()) {
    Message user{.Role = "user", .Content = input};
    history.push_back(user);
    msgs.push_back(std::move(user));
    Report(agent, history);
  }
  const CancelCtx& cancel = ctx->GetContext();
  std::optional<bool> think;
  if (agent.Think) think = true;
  auto on_delta = StreamTo(out);

  int64_t budget = agent.MaxToolCalls == 0 ? kMaxIterations : agent.MaxToolCalls;
  int64_t model_turn = 0;
  for (; budget > 0; --budget) {
    // A stopped run keeps its complete turns, so the conversation can go on from them.
    if (Error err = cancel.Err()) return {"", std::move(history), err};
    auto started = std::chrono::steady_clock::now();
    auto reply = agent.Backend->ChatStream(cancel, msgs, agent.ToolDefs, think, on_delta);
    auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    if (!reply) return {"", std::move(history), ShowFailure(cancel, out, reply.error())};
    const Message& answer = reply->message;
    ReportStats(out, reply->stats, wall, ++model_turn);
    double seconds = std::chrono::duration<double>(wall).count();
    double rate = seconds > 0 ? static_cast<double>(answer.Content.size()) / seconds : 0;
    out.Send(
        {.Kind = KindDebug,
         .Text = fmt::format("ai rate: c={}, duration={}, rate={} chars/s", answer.Content.size(),
                             FormatDuration(wall), FormatFixed2(rate))});
    history.push_back(answer);
    msgs.push_back(answer);
    if (answer.ToolCalls.empty()) {
      Report(agent, history);
      Logf("Agent {} returned without tool calls: {}\nNew history: {}", agent.Name, answer.Content,
           DumpHistory(history));
      return {answer.Content, std::move(history), {}};
    }
    CompactionResult compaction = MaybeAutocompact(cancel, agent, history, msgs, reply->stats, out);
    TurnOutcome turn = RunToolCalls(ctx, agent, answer.ToolCalls, out);
    if (compaction.compacted) {
      history = std::move(compaction.history);
      msgs = std::move(compaction.msgs);
      Report(agent, history);
    }
    for (const ToolCallOutcome& r : turn.results) {
      Message tool{.Role = "tool", .Content = r.result, .ToolName = r.name};
      history.push_back(tool);
      msgs.push_back(std::move(tool));
    }
    Report(agent, history);
    if (turn.interrupt) return {answer.Content, std::move(history), turn.interrupt};
  }
  return Summarize(cancel, agent, std::move(history), std::move(msgs), model_turn, out);
}

}  // namespace mivo::agent
