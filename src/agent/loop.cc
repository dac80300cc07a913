#include <chrono>

#include "agent/agent.h"
#include "agent/compact.h"
#include "agent/repeated_failures.h"
#include "agent/request_fit.h"
#include "agent/tool_calls.h"
#include "agent/transient_retry.h"
#include "core/log.h"
#include "core/run_failure.h"
#include "core/shown_error.h"
#include "core/text_format.h"

namespace mivo::agent {

namespace {

constexpr int64_t kMaxIterations = 50;
constexpr int kSummaryAttempts = 5;

// The messages themselves reach the log once each, with the model request that first carries
// them (ai/message_log.h); here only their number.
std::string DumpHistory(const std::vector<Message>& history) {
  return fmt::format("{} messages", history.size());
}

// Fragments of a reply as events. A backend's "error" fragment is not passed on: the loop shows
// the error the call returns, once (ShowFailure). A fragment of a tool call shows nothing; it
// tells a status line what the model is preparing.
ai::OnDelta StreamTo(OutputChannel& out) {
  return [&out](const std::string& type, const std::string& text) {
    if (type == "tool_call") {
      out.Send({.DraftingTool = text});
      return;
    }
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
    OutputEvent ev{.Kind = kind, .Text = text};
    // A backend's debug notice is a wait before it tries a busy server again.
    if (kind == KindDebug) ev.Wait = text;
    out.Send(std::move(ev));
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

// The server stopped the answer at its output limit: the user is told, and the call that was
// being written when it stopped is answered with that instead of running on what arrived of it.
void MarkCutAnswer(Message& answer, OutputChannel& out) {
  out.Send({.Kind = KindError, .Text = "The answer was cut at the model's output limit."});
  if (answer.ToolCalls.empty()) return;
  ToolCallFunc& last = answer.ToolCalls.back().Function;
  last.ArgumentsError = fmt::format(
      "your call of {} was cut at the output limit before it was complete, so it was not run; "
      "send it again, shorter (for example, write a large file in several parts)",
      last.Name);
}

void Report(const Agent& agent, const std::vector<Message>& history) {
  if (agent.OnHistory) agent.OnHistory(history);
}

// All zeros means the backend reported nothing, and the callers then leave out the stats line.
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

// Makes the request about to be sent fit the budget: the older part is summarized, then, when
// what is kept is still too large, the largest tool results give way. `refused`: the server
// turned the last request away as too large, so it must shrink whatever the estimate says.
// True when the conversation changed.
bool FitRequest(const CancelCtx& cancel, const Agent& agent, std::vector<Message>& history,
                std::vector<Message>& msgs, RequestSizer& sizer, bool refused, OutputChannel& out) {
  const int64_t budget = agent.MaxContextTokens;
  if (budget <= 0) return false;
  const auto limit = static_cast<int64_t>(static_cast<double>(budget) * kCompactThreshold);
  int64_t estimate = sizer.Estimate(RequestBytes(msgs, agent.ToolDefs));
  if (!refused && estimate < limit) return false;
  bool changed = false;
  // First no single result may keep more than its share: cheaper than a summary, and it keeps
  // the conversation whole.
  auto share = [&](double s) {
    return sizer.BytesFor(static_cast<int64_t>(static_cast<double>(budget) * s));
  };
  // The latest results: those after the last assistant message.
  size_t recent = history.size();
  while (recent > 0 && history[recent - 1].Role != "assistant") --recent;
  bool capped = CapToolResults(history, recent, history.size(), share(kToolResultShare));
  // Apart from the latest, results are cut harder: the model has seen them and acted on them.
  capped |= CapToolResults(history, 0, recent, share(kOlderToolResultShare));
  if (capped) {
    msgs = RebuildMsgsAfterCompaction(agent, history);
    sizer.Forget();
    changed = true;
    estimate = sizer.Estimate(RequestBytes(msgs, agent.ToolDefs));
    if (!refused && estimate < limit) return true;
  }
  ai::Stats size;
  size.PromptTokens = refused ? std::max(estimate, budget) : estimate;
  CompactionResult c = MaybeAutocompactWithBudget(cancel, agent, history, msgs, size, out, budget);
  if (c.compacted) {
    history = std::move(c.history);
    msgs = std::move(c.msgs);
    sizer.Forget();
    changed = true;
  }
  size_t bytes = RequestBytes(msgs, agent.ToolDefs);
  estimate = sizer.Estimate(bytes);
  if (estimate < limit && !(refused && !changed)) return changed;
  // What is kept is too large by itself: shrinking it now spares compacting again every turn.
  const double goal = static_cast<double>(budget) * 0.6;
  auto excess = static_cast<size_t>(static_cast<double>(bytes) *
                                    std::max(0.0, 1 - goal / static_cast<double>(estimate)));
  if (refused && excess == 0) excess = bytes / 4;
  if (ShrinkToolResults(history, excess)) {
    msgs = RebuildMsgsAfterCompaction(agent, history);
    sizer.Forget();
    out.Send({.Kind = KindDebug,
              .Text = fmt::format("request fit: tool results cut to their head and tail, "
                                  "estimate {} -> {} tokens of {}\n",
                                  estimate, sizer.Estimate(RequestBytes(msgs, agent.ToolDefs)),
                                  budget)});
    changed = true;
  }
  return changed;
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

RunResult RunWithHistory(const std::shared_ptr<Context>& ctx, const Agent& given,
                         std::vector<Message> history, const std::string& input,
                         OutputChannel& out) {
  Agent agent = given;  // its tools may change between turns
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
  RequestSizer sizer;
  RepeatedFailures repeats;
  bool refit = false;  // this turn's request was already made smaller after a refusal
  for (; budget > 0; --budget) {
    // A stopped run keeps its complete turns, so the conversation can go on from them.
    if (Error err = cancel.Err()) return {"", std::move(history), err};
    if (model_turn > 0 && agent.RefreshTools) {
      if (auto defs = agent.RefreshTools()) agent.ToolDefs = std::move(*defs);
    }
    if (FitRequest(cancel, agent, history, msgs, sizer, false, out)) Report(agent, history);
    const size_t sent_bytes = RequestBytes(msgs, agent.ToolDefs);
    auto started = std::chrono::steady_clock::now();
    auto reply =
        ChatWithRetries(cancel, *agent.Backend, msgs, agent.ToolDefs, think, on_delta, out);
    auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    // The server said the request does not fit, or (Ollama) quietly cut it: once per turn, the
    // conversation is made smaller and the request sent again.
    bool too_large = reply ? LooksTruncated(sent_bytes, reply->stats, agent.MaxContextTokens)
                           : !cancel.Done() && IsContextOverflow(reply.error());
    if (too_large && !refit) {
      refit = true;
      sizer.Refused(sent_bytes, agent.MaxContextTokens);
      std::string why = reply ? "the server cut the prompt" : reply.error().Text();
      out.Send({.Kind = KindError,
                .Text = fmt::format("The request did not fit the model's context window ({}): "
                                    "making the conversation smaller and trying once more.",
                                    why)});
      if (FitRequest(cancel, agent, history, msgs, sizer, true, out)) {
        Report(agent, history);
        ++budget;  // the retry is the same turn
        continue;
      }
    }
    if (!reply) {
      return {"", std::move(history), ShowFailure(cancel, out, ModelServerFailure(reply.error()))};
    }
    refit = false;
    sizer.Observe(sent_bytes, reply->stats);
    if (reply->cut_at_output_limit) MarkCutAnswer(reply->message, out);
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
    TurnOutcome turn = RunToolCalls(ctx, agent, answer.ToolCalls, out);
    Error stuck;
    for (size_t i = 0; i < turn.results.size(); ++i) {
      const ToolCallOutcome& r = turn.results[i];
      Message tool{.Role = "tool", .Content = r.result, .ToolName = r.name};
      if (r.status != ToolStatus::kOk) {
        int times = repeats.Record(answer.ToolCalls[i].Function, r.result);
        if (times >= kStopRepeats) {
          stuck = Errorf("stopped: the model made the same failing call of {} {} times",
                         answer.ToolCalls[i].Function.Name, times);
        } else if (times >= kWarnRepeats) {
          tool.Content += RepeatedFailureReminder(times);
        }
      }
      history.push_back(tool);
      msgs.push_back(std::move(tool));
    }
    Report(agent, history);
    if (turn.interrupt) return {answer.Content, std::move(history), turn.interrupt};
    if (stuck) return {answer.Content, std::move(history), ShowFailure(cancel, out, stuck)};
  }
  return Summarize(cancel, agent, std::move(history), std::move(msgs), model_turn, out);
}

}  // namespace mivo::agent
