/*
 * Builds a one-line debug summary of a model call. Token counts, duration and overall rate come
 * first, then the server's own prefill, generation and load figures, each left out when not
 * reported.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "core/text_format.h"

namespace mivo::agent {

namespace {

// ", prefill=%0.2f tok/s, generation=%0.2f tok/s, load=%s" with what the server reported.
std::string FormatThroughput(const ai::Stats& stats) {
  auto per_second = [](int64_t tokens, int64_t ns) {
    // Converting to double before scaling keeps large counts from overflowing int64: 500 tokens in
    // 2000000000 ns give 250 tok/s. Callers must pass a nonzero ns.
    return FormatFixed2(static_cast<double>(tokens) * 1e9 / static_cast<double>(ns));
  };
  std::string out;
  if (stats.PrefillTokens > 0 && stats.PrefillDuration > 0) {
    out +=
        fmt::format(", prefill={} tok/s", per_second(stats.PrefillTokens, stats.PrefillDuration));
  }
  if (stats.GenerationTokens > 0 && stats.GenerationDuration > 0) {
    out += fmt::format(", generation={} tok/s",
                       per_second(stats.GenerationTokens, stats.GenerationDuration));
  }
  if (stats.LoadDuration > 0) {
    out += ", load=" + FormatDuration(std::chrono::nanoseconds(stats.LoadDuration));
  }
  return out;
}

}  // namespace

std::string FormatAIStatsDebug(const ai::Stats& stats, std::chrono::nanoseconds wall) {
  // The sum stands in for a missing total in the rate only; the total part below still appears
  // just when reported.
  int64_t tokens =
      stats.TotalTokens > 0 ? stats.TotalTokens : stats.PromptTokens + stats.CompletionTokens;
  // The caller's wall time is the fallback for a server that gives no duration.
  std::chrono::nanoseconds duration =
      stats.TotalDuration != 0 ? std::chrono::nanoseconds(stats.TotalDuration) : wall;
  double seconds = std::chrono::duration<double>(duration).count();
  // Zero rather than a division by zero when no time has been measured.
  double rate = tokens > 0 && seconds > 0 ? static_cast<double>(tokens) / seconds : 0;
  std::vector<std::string> parts = {fmt::format("prompt={} tok", stats.PromptTokens),
                                    fmt::format("completion={} tok", stats.CompletionTokens)};
  if (stats.TotalTokens > 0) parts.push_back(fmt::format("total={} tok", stats.TotalTokens));
  if (stats.CachedPromptTokens > 0) {
    parts.push_back(fmt::format("cached_prompt={} tok", stats.CachedPromptTokens));
  }
  if (stats.ReasoningTokens > 0) {
    parts.push_back(fmt::format("reasoning={} tok", stats.ReasoningTokens));
  }
  std::string line = fmt::format("ai stats: {}, duration={}, rate={} tok/s", fmt::join(parts, ", "),
                                 FormatDuration(duration), FormatFixed2(rate));
  return line + FormatThroughput(stats);
}

}  // namespace mivo::agent
