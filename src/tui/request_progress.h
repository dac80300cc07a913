// RequestProgress: what the status line tells about a running request: the answer and reasoning
// fragments streamed so far (one per token as model servers stream them) and the tool it called
// last. ProgressChannel feeds it from the request's threads; the screen's thread reads it.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/output.h"

namespace mivo::tui {

class RequestProgress {
 public:
  // Counts a streamed fragment, or notes a tool call; a fragment after a tool call means the
  // model is at work again.
  void Observe(const OutputEvent& ev);
  int64_t Tokens() const { return tokens_.load(); }
  // The display label of the tool called since the last streamed fragment; empty when none.
  std::string Tool() const;

 private:
  std::atomic<int64_t> tokens_{0};
  mutable std::mutex mu_;
  std::string tool_;  // guarded by mu_
};

// An output channel that passes every event on to `next` and shows it to `progress` first. Its
// sub-channels do the same with the sub-channels of `next`.
class ProgressChannel : public OutputChannelCloseable {
 public:
  ProgressChannel(std::shared_ptr<OutputChannel> next, std::shared_ptr<RequestProgress> progress);

  void Send(OutputEvent ev) override;
  std::shared_ptr<OutputChannelCloseable> GetSubOutputChannel(const std::string& name) override;
  // Closes the sub-channel it wraps; a top-level channel belongs to its owner and stays open.
  Error Close() override;

 private:
  ProgressChannel(std::shared_ptr<OutputChannelCloseable> sub,
                  std::shared_ptr<RequestProgress> progress);

  std::shared_ptr<OutputChannel> next_;
  std::shared_ptr<OutputChannelCloseable> sub_;  // next_ when it is a sub-channel
  std::shared_ptr<RequestProgress> progress_;
};

}  // namespace mivo::tui
