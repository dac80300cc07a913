/*
 * Formats the debug line for one model call, preferring the figures the backend reported and
 * filling gaps with computed or measured ones.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "core/text_format.h"

namespace mivo::agent {

std::string FormatAIStatsDebug(const ai::Stats& stats, std::chrono::nanoseconds wall) {
  // Without a reported total, the rate counts prompt and completion together: 900 + 100 tokens in
  // 2 seconds give 500 tok/s.
  int64_t tokens =
      stats.TotalTokens > 0 ? stats.TotalTokens : stats.PromptTokens + stats.CompletionTokens;
  std::chrono::nanoseconds duration =
      stats.TotalDuration != 0 ? std::chrono::nanoseconds(stats.TotalDuration) : wall;
  double seconds = std::chrono::duration<double>(duration).count();
  double rate = tokens > 0 && seconds > 0 ? static_cast<double>(tokens) / seconds : 0;
  std::vector<std::string> parts = {fmt::format("prompt={} tok", stats.PromptTokens),
                                    fmt::format("completion={} tok", stats.CompletionTokens)};
  // Only a reported total is printed; the sum used for the rate is not. The optional counts below
  // are likewise left out when zero.
  if (stats.TotalTokens > 0) parts.push_back(fmt::format("total={} tok", stats.TotalTokens));
  if (stats.CachedPromptTokens > 0) {
    parts.push_back(fmt::format("cached_prompt={} tok", stats.CachedPromptTokens));
  }
  if (stats.ReasoningTokens > 0) {
    parts.push_back(fmt::format("reasoning={} tok", stats.ReasoningTokens));
  }
  return fmt::format("ai stats: {}, duration={}, rate={} tok/s", fmt::join(parts, ", "),
                     FormatDuration(duration), FormatFixed2(rate));
}

}  // namespace mivo::agent
