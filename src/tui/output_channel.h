// OutputChannel: the transcript every agent, tool and workflow step reports into.
//
// Producers call Send from any thread; one consumer thread per channel (and one per open
// sub-channel) folds the events, in order, into the history: streamed fragments of an answer or
// of reasoning merge into one entry, each sub-agent's output collects in one entry, questions stay
// findable until answered. Render turns the history into text for the screen, caching the prefix
// that can no longer change. Thread-safe; Render, PendingQuestions and AnswerQuestion are meant
// for the screen's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/output.h"
#include "tui/theme.h"

namespace mivo::tui {

struct ChannelState;

// A pending question as the screen sees it: its text, and a handle to answer it through the
// channel that holds it.
class QuestionRef {
 public:
  const std::string& Text() const { return text_; }
  // The answers the question takes; empty when any line is one.
  const std::vector<QuestionChoice>& Choices() const { return choices_; }

 private:
  friend class OutputChannel;
  std::shared_ptr<OutputEvent> entry_;
  std::string text_;
  std::vector<QuestionChoice> choices_;
};

struct NotifyToken {};

class OutputChannel : public mivo::OutputChannel,
                      public std::enable_shared_from_this<OutputChannel> {
 public:
  // Starts the consumer thread. No theme is set.
  OutputChannel();
  // Closes the channel (see Close).
  ~OutputChannel() override;
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  void SetTheme(std::shared_ptr<Theme> theme);
  std::shared_ptr<Theme> GetTheme() const;
  // Formatting used when no theme is set.
  void SetFormat(std::function<std::string(const OutputEvent&)> format);

  // Queues the event, waiting while 64 events are queued; dropped once closing has begun.
  void Send(OutputEvent ev) override;
  // Opens a nested channel whose output collects in one history entry created now.
  std::shared_ptr<OutputChannelCloseable> GetSubOutputChannel(const std::string& name) override;
  // Stops accepting events and waits until every queued one is in the history. Idempotent.
  mivo::Error Close();

  // Copies of all entries, in order.
  std::vector<OutputEvent> History() const;
  // The questions still waiting for an answer, oldest first. A question whose asker has stopped
  // waiting (it no longer holds the answer queue) is not among them.
  std::vector<QuestionRef> PendingQuestions() const;
  // Delivers `answer` to the question (never waits), clears its answer queue and marks it
  // answered, keeping the answer in the entry. False when it was answered already.
  bool AnswerQuestion(const QuestionRef& q, const std::string& answer);
  // The whole transcript, ending with "\n (rendering took <duration>)".
  std::string Render();
  // Makes the next Render format every entry again (after a display switch changed).
  void InvalidateRenderCache();
  // Receives a token after every change to the history; room for one, so changes coalesce.
  Channel<NotifyToken>& Notify();
  // Called on the consumer's thread whenever a token is put in Notify's empty queue, so that the
  // screen can wake at once instead of polling; null for none. Must not block.
  void SetWakeUp(std::function<void()> wake);

 private:
  std::shared_ptr<ChannelState> state_;
  std::jthread consumer_;
};

inline std::shared_ptr<OutputChannel> NewTUIOutputChannel() {
  return std::make_shared<OutputChannel>();
}

// A channel that discards everything; one shared instance.
std::shared_ptr<OutputChannelCloseable> NoopOutputChannel();

}  // namespace mivo::tui
