/*
 * Decides whether a prompt has come too near its budget and, if so, has the agent's own backend
 * condense the older messages into one. The cut point is chosen first; the messages before it are
 * flattened to text and sent as a separate request, and the message list is then rebuilt from the
 * shortened history. The inputs are not modified: the result carries a matching pair of history
 * and msgs, which the caller takes over when compacted is set.
 */
#include "agent/compact.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/json_text.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/text_format.h"

namespace mivo::agent {

// Moves the cut back over tool results, so that they stay with the assistant message that asked
// for them. With user, assistant, tool, tool, tool and keep 3, the start goes from 2 to 1 and four
// messages are kept. The early return also keeps the unsigned subtraction from wrapping.
size_t KeepSuffixStart(const std::vector<Message>& history, size_t keep) {
  if (history.size() <= keep) return 0;
  size_t start = history.size() - keep;
  while (start > 0 && history[start].Role == "tool") --start;
  return start;
}

std::string SerializeMessagesForCompaction(const std::vector<Message>& messages) {
  std::string out;
  for (const Message& m : messages) {
    if (m.Role == "user") {
      out += "user: " + m.Content + "\n\n";
    } else if (m.Role == "assistant") {
      out += "assistant: " + m.Content + "\n";
      // A message that only calls tools has no content, so these lines are all the summary can
      // learn from it. Null arguments are written as an empty object.
      for (const ToolCall& call : m.ToolCalls) {
        // nlohmann::json keeps object keys in ascending order.
        const nlohmann::json& args =
            call.Function.Arguments.is_null() ? nlohmann::json::object() : call.Function.Arguments;
        out += "  tool_call: " + call.Function.Name + " " + ToJSONHTMLSafe(args) + "\n";
      }
      out += "\n";
    } else if (m.Role == "tool") {
      out += "tool(" + m.ToolName + "): " + m.Content + "\n\n";
    } else {
      out += m.Role + ": " + m.Content + "\n\n";
    }
  }
  return std::string(TrimSpace(out));
}

// The history never holds the system message, so it is put in front anew on each rebuild.
std::vector<Message> RebuildMsgsAfterCompaction(const Agent& agent,
                                                const std::vector<Message>& history) {
  std::vector<Message> msgs;
  msgs.reserve(history.size() + 1);
  msgs.push_back({.Role = "system", .Content = agent.SystemPrompt});
  msgs.insert(msgs.end(), history.begin(), history.end());
  if (agent.ContextBuilder) return agent.ContextBuilder->Build(msgs);
  return msgs;
}

CompactionResult MaybeAutocompactWithBudget(const CancelCtx& ctx, const Agent& agent,
                                            const std::vector<Message>& history,
                                            const std::vector<Message>& msgs,
                                            const ai::Stats& stats, OutputChannel& out,
                                            int64_t budget) {
  CompactionResult unchanged{false, history, msgs};
  // A budget of zero or less turns compaction off, and this also keeps the division below from
  // dividing by zero.
  if (budget <= 0 || stats.PromptTokens <= 0) return unchanged;
  // With a budget of 8192, 6553 tokens are left alone and 6554 start a compaction.
  if (static_cast<double>(stats.PromptTokens) / static_cast<double>(budget) < 0.8) {
    return unchanged;
  }
  size_t keep_from = KeepSuffixStart(history, kAutocompactKeepMessages);
  if (keep_from == 0) return unchanged;
  std::vector<Message> prefix(history.begin(), history.begin() + static_cast<ptrdiff_t>(keep_from));
  std::vector<Message> request = {
      {.Role = "system", .Content = kCompactionSystemPrompt},
      {.Role = "user", .Content = SerializeMessagesForCompaction(prefix)},
  };
  // No tools, no thinking and no delta callback: the model can only answer in text, and the
  // summary is not streamed to the user.
  auto reply = agent.Backend->ChatStream(ctx, request, {}, false, nullptr);
  // A failed summary does not end the run; the conversation goes on uncompacted.
  if (!reply) {
    Logf("agent autocompact: {}", reply.error());
    out.Send({.Kind = KindDebug, .Text = fmt::format("autocompact skipped: {}\n", reply.error())});
    return unchanged;
  }
  std::string summary(TrimSpace(reply->message.Content));
  // Going on here would drop the prefix with nothing in its place.
  if (summary.empty()) return unchanged;
  CompactionResult result;
  result.compacted = true;
  // An ordinary user message, so a later compaction can fold this summary into the next one.
  result.history.push_back(
      {.Role = "user", .Content = "Prior conversation (summarized):\n" + summary});
  // Of 10 messages with keep_from 7, the last 3 follow the summary, which makes 4.
  result.history.insert(result.history.end(), history.begin() + static_cast<ptrdiff_t>(keep_from),
                        history.end());
  result.msgs = RebuildMsgsAfterCompaction(agent, result.history);
  out.Send({.Kind = KindDebug,
            .Text = fmt::format("autocompact: dropped {} messages, kept {}\n", keep_from,
                                history.size() - keep_from)});
  return result;
}

CompactionResult MaybeAutocompact(const CancelCtx& ctx, const Agent& agent,
                                  const std::vector<Message>& history,
                                  const std::vector<Message>& msgs, const ai::Stats& stats,
                                  OutputChannel& out) {
  return MaybeAutocompactWithBudget(ctx, agent, history, msgs, stats, out, agent.MaxContextTokens);
}

}  // namespace mivo::agent
