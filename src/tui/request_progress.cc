/*
 * Keeps live figures about a running request by watching its output events on their way to the
 * real channel. Each channel takes a stream number when built and reports every event under it
 * before passing the event on. Sub-channels share the same progress object, so one total covers
 * all agents while each stream's estimate is settled apart.
 */
#include "tui/request_progress.h"

namespace mivo::tui {

namespace {

// What the model does while it streams a call of `tool`.
std::string DraftLabel(const std::string& tool) {
  return tool.empty() ? "writing a tool call" : "writing " + tool;
}

}  // namespace

int RequestProgress::NewStream() {
  std::lock_guard lock(mu_);
  return ++streams_;
}

void RequestProgress::Observe(const OutputEvent& ev, int stream) {
  {
    std::lock_guard lock(mu_);
    wait_ = ev.Wait;  // a wait lasts until the next event
  }
  // The first stream NewStream gives is the request's own agent's; sub-agents' prompts are theirs.
  if (ev.Usage && ev.Usage->prompt_tokens > 0 && stream == 1) {
    context_tokens_ = ev.Usage->prompt_tokens;
  }
  if (ev.Kind == KindAssistantOutput || ev.Kind == KindThinking || IsToolCallDraft(ev)) {
    std::lock_guard lock(mu_);
    ++tokens_;
    ++unsettled_[stream];
    tool_ = IsToolCallDraft(ev) ? DraftLabel(*ev.DraftingTool) : "";
    awaiting_first_token_ = false;
    return;
  }
  if (ev.Call && (ev.Kind == KindToolCall || ev.Kind == KindToolResult)) {
    std::lock_guard lock(mu_);
    // A status marks the call as ended. Only an erase that removed something counts, so a repeated
    // end does not set the waiting flag again.
    if (ev.Call->status) {
      // The last call of a turn has ended: the model reads the results next.
      if (open_.erase({stream, ev.Call->id}) > 0 && open_.empty()) {
        tool_.clear();
        awaiting_first_token_ = true;
      }
    } else if (ev.Kind == KindToolCall) {
      open_.insert({stream, ev.Call->id});
    }
  }
  if (ev.Usage && ev.Usage->completion_tokens > 0) {
    std::lock_guard lock(mu_);
    // A stream without fragments starts at 0 here. After 10 fragments, a report of 12 adds 2; a
    // report of 8 takes 2 away.
    int64_t& streamed = unsettled_[stream];
    tokens_ += ev.Usage->completion_tokens - streamed;
    streamed = 0;
  } else if (ev.Kind == KindToolCall && !ev.Name.empty()) {
    std::lock_guard lock(mu_);
    tool_ = ev.Name;
  }
}

bool RequestProgress::ProcessingPrompt() const {
  std::lock_guard lock(mu_);
  // The flag alone is not enough: it stays set when a call opens before any fragment has come.
  return awaiting_first_token_ && open_.empty();
}

std::string RequestProgress::Tool() const {
  std::lock_guard lock(mu_);
  return tool_;
}

std::string RequestProgress::Wait() const {
  std::lock_guard lock(mu_);
  return wait_;
}

ProgressChannel::ProgressChannel(std::shared_ptr<OutputChannel> next,
                                 std::shared_ptr<RequestProgress> progress)
    : next_(std::move(next)), progress_(std::move(progress)), stream_(progress_->NewStream()) {}

// next_ is declared before sub_, so it copies `sub` before the move empties it; stream_ likewise
// needs progress_ already set.
ProgressChannel::ProgressChannel(std::shared_ptr<OutputChannelCloseable> sub,
                                 std::shared_ptr<RequestProgress> progress)
    : next_(sub),
      sub_(std::move(sub)),
      progress_(std::move(progress)),
      stream_(progress_->NewStream()) {}

void ProgressChannel::Send(OutputEvent ev) {
  progress_->Observe(ev, stream_);
  next_->Send(std::move(ev));
}

std::shared_ptr<OutputChannelCloseable> ProgressChannel::GetSubOutputChannel(
    const std::string& name) {
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<ProgressChannel>(
      new ProgressChannel(next_->GetSubOutputChannel(name), progress_));
}

Error ProgressChannel::Close() { return sub_ ? sub_->Close() : Error(); }

}  // namespace mivo::tui
