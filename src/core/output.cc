/*
 * Names output kinds and tool statuses, classifies output events, and builds questions whose typed
 * replies FindChoice matches to a choice.
 */
#include "core/output.h"

#include <algorithm>
#include <array>

#include "core/strings.h"
#include "core/text_format.h"

namespace mivo {

std::string KindName(int kind) {
  // Indexed by kind, so the order here must follow the kinds' numeric values.
  static const std::array<const char*, 10> kNames = {
      "None",  "User",  "Assistant", "ToolCall", "ToolResult",
      "Error", "Debug", "Question",  "Thinking", "SubAgent"};
  if (kind < 0 || kind >= static_cast<int>(kNames.size())) return "Unknown";
  return kNames[kind];
}

const char* ToolStatusName(ToolStatus status) {
  switch (status) {
    case ToolStatus::kOk:
      return "ok";
    case ToolStatus::kError:
      return "error";
    case ToolStatus::kDenied:
      return "denied";
  }
  // Reached only by a value that matches no case, such as one cast from an integer.
  return "error";
}

bool IsToolCallEnd(const OutputEvent& ev) {
  // A tool result without a status does not count as the end.
  return ev.Kind == KindToolResult && ev.Call && ev.Call->status.has_value();
}

bool IsToolCallDraft(const OutputEvent& ev) { return ev.DraftingTool.has_value(); }

OutputEvent NewQuestion(std::string text) {
  OutputEvent ev;
  ev.Kind = KindQuestion;
  ev.Text = EscapeControls(text);
  ev.Answer = std::make_shared<AnswerQueue>(1);
  return ev;
}

OutputEvent NewYesNoQuestion(std::string text) {
  OutputEvent ev = NewQuestion(std::move(text));
  ev.Choices = {{{"y", "yes"}, "yes"}, {{"n", "no"}, "no"}};
  return ev;
}

const QuestionChoice* FindChoice(const std::vector<QuestionChoice>& choices,
                                 std::string_view typed) {
  // Only the typed text is lowered, so answers must be stored in lower case: "Y" finds "y".
  std::string lowered = AsciiLower(TrimSpace(typed));
  for (const QuestionChoice& c : choices) {
    // Points into the caller's vector, so it must not outlive it.
    if (std::find(c.answers.begin(), c.answers.end(), lowered) != c.answers.end()) return &c;
  }
  return nullptr;
}

}  // namespace mivo
