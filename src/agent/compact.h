// Autocompaction: once the prompt nears the token budget, the older part of a conversation is
// replaced by a model-written checkpoint summary; the latest messages stay verbatim.
#pragma once

#include <string>
#include <vector>

#include "agent/agent.h"

namespace mivo::agent {

inline constexpr int64_t kDefaultMaxContextTokens = settings::kDefaultMaxContextTokens;
inline constexpr size_t kAutocompactKeepMessages = 3;

// The summary prompt; also what an agent is asked when its turn budget is spent.
extern const char* const kCompactionSystemPrompt;

struct CompactionResult {
  bool compacted = false;
  std::vector<Message> history;
  std::vector<Message> msgs;
};

CompactionResult MaybeAutocompact(const CancelCtx& ctx, const Agent& agent,
                                  const std::vector<Message>& history,
                                  const std::vector<Message>& msgs, const ai::Stats& stats,
                                  OutputChannel& out);
// Same, with an explicit budget.
CompactionResult MaybeAutocompactWithBudget(const CancelCtx& ctx, const Agent& agent,
                                            const std::vector<Message>& history,
                                            const std::vector<Message>& msgs,
                                            const ai::Stats& stats, OutputChannel& out,
                                            int64_t budget);

std::string SerializeMessagesForCompaction(const std::vector<Message>& messages);
// The system message followed by the history, passed through the agent's context builder.
std::vector<Message> RebuildMsgsAfterCompaction(const Agent& agent,
                                                const std::vector<Message>& history);
// Index of the first message to keep; never a tool result unless it is the first message.
size_t KeepSuffixStart(const std::vector<Message>& history, size_t keep);

}  // namespace mivo::agent
