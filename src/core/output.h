// Output events: what agents and tools send toward the screen, and the channel interfaces that
// carry them. Implementations of OutputChannel must accept Send from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/error.h"

namespace mivo {

enum OutputKind : int {
  KindNone = 0,
  KindUserInput = 1,
  KindAssistantOutput = 2,
  KindToolCall = 3,
  KindToolResult = 4,
  KindError = 5,
  KindDebug = 6,
  KindQuestion = 7,
  KindThinking = 8,
  KindSubOutput = 9,
};

// "None", "User", "Assistant", "ToolCall", "ToolResult", "Error", "Debug", "Question",
// "Thinking", "SubAgent"; "Unknown" for any other value.
std::string KindName(int kind);

// Where the user's answer to a question goes: room for exactly one string, so delivering it never
// blocks, even when the asker has stopped waiting.
using AnswerQueue = Channel<std::string>;

// The token accounting of one model turn, as the backend reported it; 0 means not reported.
struct TurnUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cached_prompt_tokens = 0;
  int64_t model_turn = 0;  // 1 for the first model call of an agent's run, 2 for the next, ...
  // How fast the server went, where it says (0 otherwise): prompt tokens evaluated and tokens
  // generated, with the nanoseconds each took, and the nanoseconds spent loading the model.
  int64_t prefill_tokens = 0;
  int64_t prefill_ns = 0;
  int64_t generation_tokens = 0;
  int64_t generation_ns = 0;
  int64_t load_ns = 0;

  bool operator==(const TurnUsage&) const = default;
};

// How a tool call ended: it ran ("ok"), it ran and failed or could not run ("error"), or the
// permission gate refused it ("denied").
enum class ToolStatus { kOk, kError, kDenied };
const char* ToolStatusName(ToolStatus status);

// Which tool call of an agent's turn an event belongs to.
struct ToolCallRef {
  // The call's position in its turn's list of calls ("0", "1", ...): the conversation has no
  // call ids, and the calls of one turn all end before the next turn starts.
  std::string id;
  std::string tool;                  // the tool's name as the model called it ("read_file")
  nlohmann::json arguments;          // on tool calls and closing records: the argument object
  std::optional<ToolStatus> status;  // set only on the call's closing record (IsToolCallEnd)
};

// One answer a question takes: what the user types (any of `answers`, compared without case; the
// first is what the asker receives) and what it means, for the prompt under the question.
struct QuestionChoice {
  std::vector<std::string> answers;  // {"y", "yes"}
  std::string label;                 // "yes"
};

// What a tool call that waits for the user's permission will do, so the user can judge it.
struct ToolApproval {
  std::string tool;       // the tool's name: "edit_file"
  std::string target;     // the file's path as given, or the command line; empty for other tools
  std::string work_dir;   // where a command runs; empty for other tools
  std::string diff;       // a file change as unified-diff hunks ("@@", " ", "-", "+" lines)
  int added = 0;          // lines the change adds
  int removed = 0;        // lines the change removes
  std::string arguments;  // other tools: the arguments as indented JSON
  std::string note;       // why no diff could be made ("the text to replace is not in the file")
};

struct OutputEvent {
  OutputKind Kind = KindNone;
  std::string Text;
  std::string Name;  // tool label for tool calls and results; nested channel's name for sub-output
  bool Answered = false;
  std::shared_ptr<AnswerQueue> Answer;  // set on a pending question
  // On the debug event an agent sends after a model turn whose backend reported usage.
  std::optional<TurnUsage> Usage;
  // On tool calls and tool results sent while an agent's tool call runs, and on its closing record.
  std::optional<ToolCallRef> Call;
  // On a question: the answers it takes; empty when any line is an answer. Any other line the
  // user enters is not for the question, which keeps waiting.
  std::vector<QuestionChoice> Choices;
  // On a question asking whether a tool call may run.
  std::optional<ToolApproval> Approval;
  // On an answered question: the answer it received.
  std::string Reply;
  // On a debug event that announces a wait before a model request is tried again ("retrying in
  // 4s: 503 Service Unavailable"): the text for a status line, until the next event.
  std::string Wait;
  // On an event sent for each fragment of a tool call's arguments while the model streams them:
  // the tool's name as the model calls it ("write_file"; empty while the server has not named
  // it). The event has nothing to show: it tells a status line that the model is at work.
  std::optional<std::string> DraftingTool;
};

// The closing record of a tool call: a KindToolResult the agent loop sends once the call has
// ended, carrying its status, its arguments and, as its text, the result the model is given.
// Front ends that show results to a reader skip it: the tool's own events told them already.
bool IsToolCallEnd(const OutputEvent& ev);

// A fragment of a tool call the model is still writing (DraftingTool): front ends that show a
// transcript or write events for a reader skip it.
bool IsToolCallDraft(const OutputEvent& ev);

// A question event with a fresh answer queue.
OutputEvent NewQuestion(std::string text);
// The same, answered only by "y"/"yes" or "n"/"no"; the asker receives "y" or "n".
OutputEvent NewYesNoQuestion(std::string text);
// The choice that `typed` (trimmed, any case) picks, or null.
const QuestionChoice* FindChoice(const std::vector<QuestionChoice>& choices,
                                 std::string_view typed);

class OutputChannelCloseable;

class OutputChannel {
 public:
  virtual ~OutputChannel() = default;
  // Delivers one event; called from any thread, must not block for long.
  virtual void Send(OutputEvent ev) = 0;
  // Opens a nested channel whose events are shown grouped under `name`.
  virtual std::shared_ptr<OutputChannelCloseable> GetSubOutputChannel(const std::string& name) = 0;
};

class OutputChannelCloseable : public OutputChannel {
 public:
  // Ends the nested channel; the opener calls it on every way out.
  virtual Error Close() = 0;
};

}  // namespace mivo
