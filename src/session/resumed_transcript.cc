/*
 * Replays a stored conversation as output events, in message order. Tool messages send nothing on
 * their own: ShowConversation finds each call's result by position and hands both to ShowOutcome.
 * That needs one tool message per call, in call order, which is the form RepairConversation
 * produces.
 */
#include "session/resumed_transcript.h"

#include <algorithm>

#include "core/json_text.h"

namespace mivo::session {
namespace {

// Prefers the tool's own Announce. A tool that is no longer defined, or defines none, falls back
// to its name and the arguments as JSON, with no text when there are none.
OutputEvent StoredCallLine(const std::vector<ToolDef>& defs, const ToolCall& call) {
  const std::string& name = call.Function.Name;
  auto def = std::find_if(defs.begin(), defs.end(),
                          [&](const ToolDef& d) { return d.Function.Name == name; });
  if (def != defs.end() && def->Announce) return def->Announce(call.Function.Arguments);
  const nlohmann::json& args = call.Function.Arguments;
  bool no_args = args.is_null() || (args.is_object() && args.empty());
  return {.Kind = KindToolCall, .Text = no_args ? "" : ToJSON(args), .Name = name};
}

// What the live session showed of a call's outcome, where it showed one.
void ShowOutcome(const ToolCall& call, const Message* result, OutputChannel& out) {
  // Results of tools other than the two below are not shown; their call line stands alone.
  if (result == nullptr) return;
  const std::string& tool = call.Function.Name;
  if (tool == "run_command") {
    out.Send({.Kind = KindToolResult, .Text = result->Content, .Call = ToolCallRef{.tool = tool}});
  } else if (tool == "ask_question") {
    const nlohmann::json& args = call.Function.Arguments;
    auto question = args.is_object() ? args.find("question") : args.end();
    OutputEvent asked = NewQuestion(
        question != args.end() && question->is_string() ? question->get<std::string>() : "");
    // The event goes out as already answered, carrying the stored reply, so it does not wait for
    // the user again.
    asked.Answer.reset();
    asked.Answered = true;
    asked.Reply = result->Content;
    out.Send(std::move(asked));
    out.Send({.Kind = KindUserInput, .Text = result->Content});
  }
}

}  // namespace

void ShowConversation(const std::vector<Message>& history, const std::vector<ToolDef>& defs,
                      OutputChannel& out) {
  for (size_t i = 0; i < history.size(); ++i) {
    const Message& m = history[i];
    if (m.Role == "user") {
      out.Send({.Kind = KindUserInput, .Text = m.Content});
    } else if (m.Role == "assistant") {
      if (!m.Content.empty()) out.Send({.Kind = KindAssistantOutput, .Text = m.Content});
      // The results follow the calls as tool messages, in call order.
      for (size_t c = 0; c < m.ToolCalls.size(); ++c) {
        const ToolCall& call = m.ToolCalls[c];
        // For an assistant message at index 4 with two calls, the results are looked up at 5 and
        // 6. A missing result would shift the later ones onto the wrong calls.
        size_t at = i + 1 + c;
        const Message* result =
            at < history.size() && history[at].Role == "tool" ? &history[at] : nullptr;
        // The question event takes the place of the call line, so an ask_question call without a
        // result shows nothing.
        if (call.Function.Name != "ask_question") out.Send(StoredCallLine(defs, call));
        ShowOutcome(call, result, out);
      }
    }
  }
}

}  // namespace mivo::session
