// Output events: what agents and tools send toward the screen, and the channel interfaces that
// carry them. Implementations of OutputChannel must accept Send from many threads at once.
#pragma once

#include <memory>
#include <string>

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

struct OutputEvent {
  OutputKind Kind = KindNone;
  std::string Text;
  std::string Name;  // tool label for tool calls and results; nested channel's name for sub-output
  bool Answered = false;
  std::shared_ptr<AnswerQueue> Answer;  // set on a pending question
};

// A question event with a fresh answer queue.
OutputEvent NewQuestion(std::string text);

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
