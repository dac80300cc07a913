// An output channel for tests: records every event, can answer questions, and lets a test wait
// for an event of a given kind.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/output.h"

namespace mivo::tools {

class FakeOutput : public OutputChannelCloseable {
 public:
  // Questions are answered with `answer` the moment they are sent; without one they wait.
  void AnswerQuestionsWith(std::optional<std::string> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  void Send(OutputEvent ev) override {
    std::lock_guard lock(mu_);
    if (ev.Kind == KindQuestion && ev.Answer && answer_) ev.Answer->TrySend(*answer_);
    events_.push_back(std::move(ev));
    cv_.notify_all();
  }
  std::shared_ptr<OutputChannelCloseable> GetSubOutputChannel(const std::string&) override {
    return std::make_shared<FakeOutput>();
  }
  Error Close() override { return {}; }

  std::vector<OutputEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<OutputEvent> OfKind(OutputKind kind) const {
    std::vector<OutputEvent> found;
    for (OutputEvent& ev : Events()) {
      if (ev.Kind == kind) found.push_back(std::move(ev));
    }
    return found;
  }
  // Blocks until an event of `kind` has been sent and returns the first one.
  OutputEvent WaitFor(OutputKind kind) {
    std::unique_lock lock(mu_);
    while (true) {
      for (const OutputEvent& ev : events_) {
        if (ev.Kind == kind) return ev;
      }
      cv_.wait(lock);
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<OutputEvent> events_;
  std::optional<std::string> answer_;
};

}  // namespace mivo::tools
