// RequestProgress: what the status line tells about a running request: the tokens the model wrote
// so far, the tool it called last or is writing a call of, and whether it still reads its prompt.
// While a model turn streams, its tokens are counted as fragments (one per token as model servers
// stream them), those of tool calls' arguments too; once the turn's usage arrives, the count of
// the tokens it reports replaces that estimate.
// ProgressChannel feeds it from the request's threads; the screen's thread reads it. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/output.h"

namespace mivo::tui {

class RequestProgress {
 public:
  // A number for one agent's channel of events, so that each turn's usage settles the fragments
  // that agent streamed and not those of agents running beside it.
  int NewStream();
  // Counts a streamed fragment, settles the estimate of a turn whose usage arrived, or notes a
  // tool call; a fragment after a tool call means the model is at work again.
  void Observe(const OutputEvent& ev, int stream = 0);
  int64_t Tokens() const { return tokens_.load(); }
  // The prompt of the request's own agent (the first stream) at its last reported turn: the
  // context it uses; 0 before any report.
  int64_t ContextTokens() const { return context_tokens_.load(); }
  // The display label of the tool called since the last streamed fragment, or "writing " and the
  // name of the tool whose call the model streams ("writing write_file"); empty when none.
  std::string Tool() const;
  // The wait before a model request is tried again, while nothing else has happened since.
  std::string Wait() const;
  // Whether the model reads its prompt: nothing streamed yet since the request began or since its
  // tool calls all ended. Servers with a large prompt take long here.
  bool ProcessingPrompt() const;

 private:
  std::atomic<int64_t> tokens_{0};  // written under mu_
  std::atomic<int64_t> context_tokens_{0};
  mutable std::mutex mu_;
  std::string tool_;                  // guarded by mu_
  std::string wait_;                  // guarded by mu_
  int streams_ = 0;                   // guarded by mu_
  std::map<int, int64_t> unsettled_;  // guarded by mu_: fragments per stream since its last usage
  bool awaiting_first_token_ = true;  // guarded by mu_
  std::set<std::pair<int, std::string>> open_;  // guarded by mu_: calls by stream and id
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
  const int stream_;
};

}  // namespace mivo::tui
