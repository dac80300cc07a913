// Test doubles for the agent loop: a backend that plays a script of replies and an output
// channel that records events and answers questions.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ai/backend.h"
#include "core/output.h"

namespace mivo::agent::testing {

// One scripted turn. When err is set it is returned alone, and content, calls and stats are not
// used.
struct ScriptedReply {
  std::string content;
  std::vector<ToolCall> calls;
  ai::Stats stats;
  Error err;
};

inline ToolCall Call(std::string name, nlohmann::json args = nlohmann::json::object()) {
  ToolCall c;
  c.Function.Name = std::move(name);
  c.Function.Arguments = std::move(args);
  return c;
}

// Replies in order; once the script is used up, repeats the last reply.
class ScriptedBackend : public ai::Backend {
 public:
  explicit ScriptedBackend(std::vector<ScriptedReply> script) : script_(std::move(script)) {}

  // Records the request and picks the reply under the lock, then calls on_delta after releasing
  // it, so a callback may call requests() without blocking on the same mutex. A cancelled context
  // is checked before the scripted error, but the call has by then been recorded and has moved the
  // script on.
  std::expected<ai::ChatResult, Error> ChatStream(const CancelCtx& ctx,
                                                  const std::vector<Message>& messages,
                                                  const std::vector<ToolDef>& tools,
                                                  std::optional<bool> think,
                                                  const ai::OnDelta& on_delta) override {
    ScriptedReply reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({messages, think, static_cast<bool>(on_delta), tools.size()});
      // With two replies, three calls read indexes 0, 1 and 1.
      reply = script_[std::min(next_, script_.size() - 1)];
      ++next_;
    }
    if (Error err = ctx.Err()) return std::unexpected(err);
    if (reply.err) {
      if (on_delta) on_delta("error", reply.err.Text());
      return std::unexpected(reply.err);
    }
    if (on_delta && !reply.content.empty()) {
      on_delta("thinking", "hmm");
      on_delta("assistant", reply.content);
      // A kind besides the two above, so a test can check what the receiver does with it.
      on_delta("other", "dropped");
    }
    ai::ChatResult result;
    result.message = {.Role = "assistant", .Content = reply.content, .ToolCalls = reply.calls};
    result.stats = reply.stats;
    return result;
  }

  // Holds copies, so later changes to the caller's message list do not alter what was recorded;
  // streamed is true when a delta callback was given.
  struct Request {
    std::vector<Message> messages;
    std::optional<bool> think;
    bool streamed;
    size_t tool_count;
  };
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<ScriptedReply> script_;
  size_t next_ = 0;
  std::vector<Request> requests_;
};

// Records every event; answers each question with the next scripted answer (or leaves it
// pending when `answers` is used up).
class RecordingOutput : public OutputChannel {
 public:
  explicit RecordingOutput(std::deque<std::string> answers = {}) : answers_(std::move(answers)) {}

  // The lock lets tools on several threads share one channel. The answer goes out first because
  // storing the event moves it away. A question without an answer channel uses up no scripted
  // answer.
  void Send(OutputEvent ev) override {
    std::lock_guard lock(mu_);
    if (ev.Kind == KindQuestion && ev.Answer && !answers_.empty()) {
      ev.Answer->TrySend(answers_.front());
      answers_.pop_front();
    }
    events_.push_back(std::move(ev));
  }
  // There are no sub-channels here; a caller gets null.
  std::shared_ptr<OutputChannelCloseable> GetSubOutputChannel(const std::string&) override {
    return nullptr;
  }

  // Returns copies in the order of arrival, taken under the lock.
  std::vector<OutputEvent> Events(OutputKind kind) {
    std::lock_guard lock(mu_);
    std::vector<OutputEvent> out;
    for (const auto& e : events_) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<OutputEvent> events_;
};

}  // namespace mivo::agent::testing
