// RecordingOutput: the output channel of tests. It records every event, answers questions from a
// script, and opens nested channels of its own kind, kept in the order opened.
//
// Questions, on this channel or any nested one, take the scripted answers in order. A question
// with no answer left fails the test, unless questions may stay unanswered
// (LeaveQuestionsUnanswered), as tests of waiting and cancellation need. Answers never used fail
// the test when the channel and its nested channels are gone. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/output.h"

namespace mivo::testing {

class RecordingOutput : public OutputChannelCloseable {
 public:
  explicit RecordingOutput(std::vector<std::string> answers = {});
  ~RecordingOutput() override;

  // Questions beyond the scripted answers stay unanswered and are handed to `on_question` (when
  // given) as they arrive, for example to cancel the asker.
  void LeaveQuestionsUnanswered(std::function<void(const OutputEvent&)> on_question = {});

  void Send(OutputEvent ev) override;
  // A new RecordingOutput that answers from this channel's script.
  std::shared_ptr<OutputChannelCloseable> GetSubOutputChannel(const std::string& name) override;
  Error Close() override;

  std::vector<OutputEvent> Events() const;
  std::vector<OutputEvent> Events(OutputKind kind) const;
  // Blocks until an event of `kind` has been sent and returns the first one.
  OutputEvent WaitFor(OutputKind kind) const;

  struct SubChannel {
    std::string name;
    std::shared_ptr<RecordingOutput> channel;
  };
  // The nested channels opened so far, in order.
  std::vector<SubChannel> SubChannels() const;
  bool closed() const;

 private:
  struct Questions;
  explicit RecordingOutput(std::shared_ptr<Questions> questions);

  std::shared_ptr<Questions> questions_;  // shared with the nested channels
  mutable std::mutex mu_;
  mutable std::condition_variable sent_;
  std::vector<OutputEvent> events_;  // guarded by mu_
  std::vector<SubChannel> subs_;     // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

// The texts of `events`, in order.
std::vector<std::string> Texts(const std::vector<OutputEvent>& events);

}  // namespace mivo::testing
