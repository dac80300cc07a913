/*
 * Rebuilds a message list in one pass so that tool calls and tool results pair up again. An
 * assistant message with calls is handled together with the run of "tool" messages right after it;
 * a "tool" message met outside such a run is an orphan. Losses are counted on the way and become
 * at most two warnings at the end.
 */
#include "session/repair.h"

#include <fmt/format.h>

namespace mivo::session {

namespace {

// A result that names no tool fits whichever call is next.
bool Answers(const Message& result, const ToolCall& call) {
  return result.ToolName.empty() || result.ToolName == call.Function.Name;
}

// The question of an ask_question call; empty for any other call.
std::string QuestionOf(const ToolCall& call) {
  if (call.Function.Name != "ask_question" || !call.Function.Arguments.is_object()) return "";
  auto it = call.Function.Arguments.find("question");
  return it != call.Function.Arguments.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

RepairedConversation RepairConversation(std::vector<Message> history) {
  RepairedConversation out;
  size_t orphaned_results = 0;
  size_t unanswered_calls = 0;
  for (size_t i = 0; i < history.size();) {
    Message& m = history[i];
    if (m.Role == "tool") {  // no call before it
      ++orphaned_results;
      ++i;
      continue;
    }
    if (m.Role != "assistant" || m.ToolCalls.empty()) {
      out.messages.push_back(std::move(m));
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < history.size() && history[end].Role == "tool") ++end;
    // Each result answers the next call it fits; calls passed over have lost their result.
    std::vector<ToolCall> calls;
    std::vector<Message> results;
    std::vector<std::string> questions;
    // Reads the calls still in m.ToolCalls, so it has to run before that list is replaced below.
    auto drop = [&](size_t from, size_t to) {
      for (size_t c = from; c < to; ++c) {
        // A question is asked again rather than lost: no warning for it.
        if (std::string q = QuestionOf(m.ToolCalls[c]); !q.empty()) {
          questions.push_back(q);
        } else {
          ++unanswered_calls;
        }
      }
    };
    size_t next_call = 0;
    for (size_t r = i + 1; r < end; ++r) {
      // The search never goes back. With calls A, B, C and results A, C, the second result starts
      // at B, passes it over and takes C, so B is dropped. Results in the order C, A keep only C:
      // A and B are dropped, and the result of A is an orphan.
      size_t c = next_call;
      while (c < m.ToolCalls.size() && !Answers(history[r], m.ToolCalls[c])) ++c;
      if (c == m.ToolCalls.size()) {
        ++orphaned_results;
        // next_call stays where it was, so a result that fits nothing does not cost the later ones
        // their calls.
        continue;
      }
      drop(next_call, c);
      calls.push_back(std::move(m.ToolCalls[c]));
      results.push_back(std::move(history[r]));
      next_call = c + 1;
    }
    drop(next_call, m.ToolCalls.size());
    m.ToolCalls = std::move(calls);
    for (const std::string& q : questions) {
      m.Content += (m.Content.empty() ? "" : "\n\n") + q;
      // With several questions the text gets them all, and the last one stays as pending_question.
      out.pending_question = q;
    }
    // When the message is left out, no call was kept, so `results` is empty too and no result goes
    // out without its call.
    if (!m.ToolCalls.empty() || !m.Content.empty()) out.messages.push_back(std::move(m));
    for (Message& r : results) out.messages.push_back(std::move(r));
    i = end;
  }
  if (orphaned_results > 0) {
    out.warnings.push_back(
        fmt::format("{} tool result(s) without their tool call were dropped from the conversation",
                    orphaned_results));
  }
  if (unanswered_calls > 0) {
    out.warnings.push_back(
        fmt::format("{} tool call(s) without their result were dropped from the conversation",
                    unanswered_calls));
  }
  return out;
}

}  // namespace mivo::session
