/*
 * Each event goes into a list under mu_, and a question is first offered the next scripted answer.
 * The script sits in a Questions object that a channel shares with the nested channels it opens,
 * so they all draw from one queue, while events, nested channels and the closed flag belong to
 * each channel alone. The two mutexes are never held together, and the callback runs with neither
 * held.
 */
#include "support/recording_output.h"

#include <optional>

#include "support/script.h"

namespace mivo::testing {

struct RecordingOutput::Questions {
  explicit Questions(std::vector<std::string> answers)
      : answers("recording output's answers", std::move(answers)) {}

  Script<std::string> answers;
  std::mutex mu;
  bool may_stay_unanswered = false;                     // guarded by mu
  std::function<void(const OutputEvent&)> on_question;  // guarded by mu
};

RecordingOutput::RecordingOutput(std::vector<std::string> answers)
    : RecordingOutput(std::make_shared<Questions>(std::move(answers))) {}

RecordingOutput::RecordingOutput(std::shared_ptr<Questions> questions)
    : questions_(std::move(questions)) {}

RecordingOutput::~RecordingOutput() = default;

void RecordingOutput::LeaveQuestionsUnanswered(
    std::function<void(const OutputEvent&)> on_question) {
  std::lock_guard lock(questions_->mu);
  questions_->may_stay_unanswered = true;
  questions_->on_question = std::move(on_question);
}

void RecordingOutput::Send(OutputEvent ev) {
  std::function<void(const OutputEvent&)> on_question;
  // A question without an Answer channel is only recorded and uses up no scripted answer.
  if (ev.Kind == KindQuestion && ev.Answer) {
    bool may_stay_unanswered;
    {
      std::lock_guard lock(questions_->mu);
      may_stay_unanswered = questions_->may_stay_unanswered;
      on_question = questions_->on_question;
    }
    // TryNext runs out quietly, Next fails the test. With the one answer "y" and unanswered
    // questions permitted, the first question gets "y" and the second goes to on_question.
    std::optional<std::string> answer =
        may_stay_unanswered ? questions_->answers.TryNext() : questions_->answers.Next();
    if (answer) {
      ev.Answer->TrySend(*answer);
      on_question = nullptr;
    }
  }
  // Copied now because ev is moved into events_ below.
  OutputEvent question = on_question ? ev : OutputEvent{};
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
  }
  sent_.notify_all();
  // Called last and unlocked, so the callback can call Events() on this channel without deadlock
  // and finds the question there.
  if (on_question) on_question(question);
}

std::shared_ptr<OutputChannelCloseable> RecordingOutput::GetSubOutputChannel(
    const std::string& name) {
  // make_shared cannot reach the private constructor.
  auto sub = std::shared_ptr<RecordingOutput>(new RecordingOutput(questions_));
  std::lock_guard lock(mu_);
  subs_.push_back({name, sub});
  return sub;
}

Error RecordingOutput::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {};
}

std::vector<OutputEvent> RecordingOutput::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<OutputEvent> RecordingOutput::Events(OutputKind kind) const {
  std::vector<OutputEvent> found;
  // Events() returns a copy, so moving from it leaves events_ intact.
  for (OutputEvent& ev : Events()) {
    if (ev.Kind == kind) found.push_back(std::move(ev));
  }
  return found;
}

OutputEvent RecordingOutput::WaitFor(OutputKind kind) const {
  std::unique_lock lock(mu_);
  while (true) {
    // Every wake scans again from the start under the lock, so an event sent before the call is
    // found too.
    for (const OutputEvent& ev : events_) {
      if (ev.Kind == kind) return ev;
    }
    sent_.wait(lock);
  }
}

std::vector<RecordingOutput::SubChannel> RecordingOutput::SubChannels() const {
  std::lock_guard lock(mu_);
  return subs_;
}

bool RecordingOutput::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<std::string> Texts(const std::vector<OutputEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Text);
  return out;
}

}  // namespace mivo::testing
