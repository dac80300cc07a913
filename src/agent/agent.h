// Running one agent: a system prompt, tools and a backend, driven turn by turn until the model
// answers without asking for tools. The caller keeps the returned history for the next input.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/backend.h"
#include "core/context.h"
#include "core/error.h"
#include "core/message.h"
#include "core/output.h"
#include "core/tool.h"
#include "settings/settings.h"

namespace mivo::agent {

// A tool error that is, or wraps, BreakLoop ends the run after the current turn (core/tool.h).
using mivo::BreakLoop;
using mivo::InteruptLoop;
extern const Error InteruptMaxRetries;  // "max retries"

struct Agent {
  std::string Name;
  std::shared_ptr<ai::Backend> Backend;
  std::string SystemPrompt;
  std::vector<ToolDef> ToolDefs;
  bool Think = false;
  std::shared_ptr<Context> ContextBuilder;  // may be null
  int64_t MaxToolCalls = 0;                 // turn budget; 0 means 50
  // Called with the whole history whenever it changed during a run: once the input joined it,
  // after each turn, and when compaction replaced it. It runs on the loop's thread between model
  // calls, so it must not wait for anything; may be empty.
  std::function<void(const std::vector<Message>& history)> OnHistory;
  // The token budget of the prompt: compaction starts at 80 % of it.
  int64_t MaxContextTokens = settings::kDefaultMaxContextTokens;
  // Called before every model turn but the first; a value replaces ToolDefs from that turn on
  // (a tool server changed its list of tools). Runs on the loop's thread; may be empty.
  std::function<std::optional<std::vector<ToolDef>>()> RefreshTools;
};

Agent New(std::string name, std::shared_ptr<ai::Backend> backend, std::string system_prompt,
          std::vector<ToolDef> tool_defs, bool think, std::shared_ptr<Context> context_builder,
          int64_t max_tool_calls);

struct RunResult {
  std::string text;              // content of the run's last assistant message
  std::vector<Message> history;  // the caller's history with everything of this run
  Error err;  // an interruption, or the failure that ended the run; a failed model call was
              // already shown to the user and counts as ErrShown (core/shown_error.h)
};

RunResult RunWithHistory(const std::shared_ptr<Context>& ctx, const Agent& agent,
                         std::vector<Message> history, const std::string& input,
                         OutputChannel& out);

// "ai stats: prompt=.. tok, completion=.. tok[, total=..][, cached_prompt=..][, reasoning=..],
// duration=.., rate=.. tok/s".
std::string FormatAIStatsDebug(const ai::Stats& stats, std::chrono::nanoseconds wall);

}  // namespace mivo::agent
