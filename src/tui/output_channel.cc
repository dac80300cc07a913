/*
 * Collects events from many threads into one history and renders it as text. Send puts an event in
 * a bounded queue; the consumer thread folds it into the history under mu, then pokes the screen.
 * A sub-channel has a queue and thread of its own and appends to a single entry in its parent's
 * history. Render formats under the same mutex and caches the entries that can no longer change.
 * Closing cancels waiting senders, closes the queue and waits on a latch for the consumer to
 * finish.
 */
#include "tui/output_channel.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <latch>
#include <limits>
#include <mutex>

#include "core/cancel.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/text_format.h"
#include "tui/command_output_view.h"

namespace mivo::tui {
namespace {

constexpr size_t kQueueSize = 64;
// Larger than any entry index, so Render's test for a cache that is too long also catches an
// invalid one.
constexpr size_t kCacheInvalid = std::numeric_limits<size_t>::max();

std::string DefaultOutputFormat(const OutputEvent& ev) {
  return KindName(ev.Kind) + ": " + ev.Text + "\n\n";
}

class NoopChannel : public OutputChannelCloseable {
 public:
  void Send(OutputEvent) override {}
  std::shared_ptr<OutputChannelCloseable> GetSubOutputChannel(const std::string&) override {
    return NoopOutputChannel();
  }
  mivo::Error Close() override { return {}; }
};

}  // namespace

// Shared by the channel, its consumer thread and its sub-channels, so a sub-channel that outlives
// the OutputChannel still has a valid mutex and history.
struct ChannelState {
  mutable SharedMutex mu;
  // The entries are edited under mu too (the sub-channels append to theirs).
  std::vector<std::shared_ptr<OutputEvent>> history GUARDED_BY(mu);
  // Used for identity; the history keeps the entries alive.
  std::vector<const OutputEvent*> open_subs GUARDED_BY(mu);  // entries of open sub-channels
  std::shared_ptr<Theme> theme GUARDED_BY(mu);
  std::function<std::string(const OutputEvent&)> format GUARDED_BY(mu);
  std::string render_cache GUARDED_BY(mu);
  // Counts the history entries held in render_cache, not its bytes.
  size_t render_cache_len GUARDED_BY(mu) = kCacheInvalid;

  Channel<OutputEvent> events{kQueueSize};
  const CancelCtx closing = CancelCtx().WithCancel();
  std::once_flag close_once;
  std::latch done{1};
  Channel<NotifyToken> notify{1};
  Mutex wake_mu;
  std::function<void()> wake GUARDED_BY(wake_mu);

  void Enqueue(OutputEvent ev) {
    if (closing.Done()) return;
    (void)events.Send(closing, std::move(ev));
  }
  // Called without mu held, so that a screen woken by it need not wait for the caller to let go of
  // the history. The callback runs under wake_mu: once SetWakeUp returns, the earlier callback is
  // no longer running.
  void Poke() {
    if (!notify.TrySend({})) return;  // a token still waits: its wake-up is on its way
    MutexLock lock(wake_mu);
    if (wake) wake();
  }

  std::string FormatEntry(const OutputEvent& ev) REQUIRES_SHARED(mu) {
    if (theme) return theme->Format(ev);
    if (format) return format(ev);
    return DefaultOutputFormat(ev);
  }

  // Fragments "Hel" and "lo" of an answer become one entry "Hello". Events dropped below do not
  // split an answer, as they never become the last entry. Merging changes only the last entry,
  // which Render leaves out of its cache.
  void Fold(OutputEvent ev) REQUIRES(mu) {
    if (!history.empty()) {
      OutputEvent& last = *history.back();
      if (last.Kind == ev.Kind && (ev.Kind == KindAssistantOutput || ev.Kind == KindThinking)) {
        last.Text += ev.Text;
        return;
      }
    }
    // The question tool announces itself like this; the question itself follows.
    if (ev.Kind == KindToolCall && ev.Name == "Question") return;
    // A call's closing record is for front ends that follow calls; the transcript shows what the
    // tool itself reported. A call the model is still writing is for the status line.
    if (IsToolCallEnd(ev) || IsToolCallDraft(ev)) return;
    history.push_back(std::make_shared<OutputEvent>(std::move(ev)));
  }

  void Consume() {
    try {
      // Never cancelled, so that events queued before Close are still folded; the loop ends when
      // the closed queue is empty.
      CancelCtx never;
      while (true) {
        auto ev = events.Receive(never);
        if (!ev) break;
        {
          WriterMutexLock lock(mu);
          Fold(std::move(*ev));
        }
        Poke();
      }
    } catch (const std::exception& e) {
      LogLine(std::string("output channel: consumer stopped: ") + e.what());
    } catch (...) {
      LogLine("output channel: consumer stopped");
    }
    // Reached after an exception too, since Close would otherwise wait forever.
    done.count_down();
  }
};

namespace {

class SubChannel : public OutputChannelCloseable {
 public:
  SubChannel(std::shared_ptr<ChannelState> parent, std::shared_ptr<OutputEvent> entry)
      : parent_(std::move(parent)), entry_(std::move(entry)) {}

  // The consumer thread uses this object's members, so destruction first waits for it to finish.
  ~SubChannel() override { (void)Close(); }

  // Has to run before Close or the destructor: both wait for a latch that only the consumer thread
  // counts down.
  void Start() {
    thread_ = std::jthread([this] { Consume(); });
  }

  void Send(OutputEvent ev) override {
    if (closed_.Done()) return;
    (void)events_.Send(closed_, std::move(ev));
  }

  // Output nested below a sub-agent is not shown.
  std::shared_ptr<OutputChannelCloseable> GetSubOutputChannel(const std::string&) override {
    return NoopOutputChannel();
  }

  mivo::Error Close() override {
    StopAccepting();
    done_.wait();
    // Comes after the wait, when the entry's text is final. While the entry is listed as open,
    // Render keeps it out of the cached prefix.
    std::call_once(unregister_once_, [this] {
      WriterMutexLock lock(parent_->mu);
      auto& open = parent_->open_subs;
      auto it = std::find(open.begin(), open.end(), entry_.get());
      if (it != open.end()) open.erase(it);
      parent_->render_cache_len = kCacheInvalid;
    });
    return {};
  }

 private:
  void StopAccepting() {
    // Both Close and the ending consumer come here, in either order.
    std::call_once(close_once_, [this] {
      closed_.Cancel();
      events_.Close();
    });
  }

  void Consume() {
    try {
      while (true) {
        // Unlike the parent's consumer, this one stops as soon as the parent starts closing and
        // leaves queued events unread.
        auto ev = events_.Receive(parent_->closing);
        if (!ev || parent_->closing.Done()) break;
        if (ev->Kind == KindQuestion) {
          // A question needs a history entry of its own, because PendingQuestions does not look
          // inside a sub-channel's text.
          parent_->Enqueue(std::move(*ev));
          continue;
        }
        if (ev->Kind == KindDebug || IsToolCallEnd(*ev)) continue;
        if (IsToolCallDraft(*ev)) {
          parent_->Poke();  // nothing to fold, but the status line has news
          continue;
        }
        {
          WriterMutexLock lock(parent_->mu);
          // Fragments "a" and "b" of one answer followed by a tool call "c" give "\nab\nc". Tool
          // calls and results start a line even after one of the same kind.
          bool starts_line =
              ev->Kind != last_kind_ || ev->Kind == KindToolResult || ev->Kind == KindToolCall;
          if (starts_line) entry_->Text += "\n";
          last_kind_ = ev->Kind;
          // The render cache stays: it ends before the first open sub-channel's entry.
          if (ev->Kind == KindToolResult && ev->Call && ev->Call->tool == "run_command") {
            entry_->Text += FoldCommandOutput(ev->Text);  // under its call, folded
          } else {
            entry_->Text += ev->Text;
          }
        }
        parent_->Poke();
      }
    } catch (const std::exception& e) {
      LogLine(std::string("output channel: sub-channel consumer stopped: ") + e.what());
    } catch (...) {
      LogLine("output channel: sub-channel consumer stopped");
    }
    // Also needed when the loop ended by itself: senders would otherwise wait on a full queue that
    // nobody reads.
    StopAccepting();
    done_.count_down();
  }

  const std::shared_ptr<ChannelState> parent_;
  const std::shared_ptr<OutputEvent> entry_;
  Channel<OutputEvent> events_{kQueueSize};
  const CancelCtx closed_ = CancelCtx().WithCancel();
  std::once_flag close_once_;
  std::once_flag unregister_once_;
  std::latch done_{1};
  OutputKind last_kind_ = KindNone;  // consumer thread only
  // Declared last, so it is joined before the members its thread uses are destroyed.
  std::jthread thread_;
};

}  // namespace

OutputChannel::OutputChannel() : state_(std::make_shared<ChannelState>()) {
  // The thread captures the state and not this object.
  consumer_ = std::jthread([state = state_] { state->Consume(); });
}

OutputChannel::~OutputChannel() { (void)Close(); }

void OutputChannel::SetTheme(std::shared_ptr<Theme> theme) {
  WriterMutexLock lock(state_->mu);
  state_->theme = std::move(theme);
  state_->render_cache_len = kCacheInvalid;
}

std::shared_ptr<Theme> OutputChannel::GetTheme() const {
  ReaderMutexLock lock(state_->mu);
  return state_->theme;
}

void OutputChannel::SetFormat(std::function<std::string(const OutputEvent&)> format) {
  WriterMutexLock lock(state_->mu);
  state_->format = std::move(format);
  state_->render_cache_len = kCacheInvalid;
}

void OutputChannel::Send(OutputEvent ev) { state_->Enqueue(std::move(ev)); }

std::shared_ptr<OutputChannelCloseable> OutputChannel::GetSubOutputChannel(
    const std::string& name) {
  std::shared_ptr<SubChannel> sub;
  {
    // The entry joins the history and the open list under one lock; a Render in between could
    // otherwise cache it as finished.
    WriterMutexLock lock(state_->mu);
    auto entry = std::make_shared<OutputEvent>();
    entry->Kind = KindSubOutput;
    entry->Name = name;
    state_->history.push_back(entry);
    state_->open_subs.push_back(entry.get());
    sub = std::make_shared<SubChannel>(state_, entry);
  }
  sub->Start();
  return sub;
}

mivo::Error OutputChannel::Close() {
  std::call_once(state_->close_once, [this] {
    state_->closing.Cancel();
    state_->events.Close();
  });
  // Outside call_once, so that every caller waits for the queue to drain. Calling Close from the
  // wake-up callback would deadlock when the consumer's thread runs it.
  state_->done.wait();
  return {};
}

std::vector<OutputEvent> OutputChannel::History() const {
  ReaderMutexLock lock(state_->mu);
  std::vector<OutputEvent> out;
  out.reserve(state_->history.size());
  for (const auto& e : state_->history) out.push_back(*e);
  return out;
}

std::vector<QuestionRef> OutputChannel::PendingQuestions() const {
  ReaderMutexLock lock(state_->mu);
  std::vector<QuestionRef> out;
  for (const auto& e : state_->history) {
    if (e->Kind != KindQuestion || !e->Answer) continue;
    // The asker holds the queue while it waits; a stopped request leaves only this entry's.
    if (e->Answer.use_count() == 1) continue;
    QuestionRef q;
    q.entry_ = e;
    q.text_ = e->Text;
    q.choices_ = e->Choices;
    out.push_back(std::move(q));
  }
  return out;
}

bool OutputChannel::AnswerQuestion(const QuestionRef& q, const std::string& answer) {
  if (!q.entry_) return false;
  {
    WriterMutexLock lock(state_->mu);
    // A second reference to the same question ends here, as the first answer cleared the queue.
    if (!q.entry_->Answer) return false;
    // Room for one answer: this never waits, even if the asker gave up.
    (void)q.entry_->Answer->TrySend(answer);
    q.entry_->Answer.reset();
    q.entry_->Answered = true;
    q.entry_->Reply = answer;
    state_->render_cache_len = kCacheInvalid;  // an answered question is shown with its answer
  }
  state_->Poke();
  return true;
}

std::string OutputChannel::Render() {
  auto start = std::chrono::steady_clock::now();
  // A writer lock, because the cache is updated here although the history is only read.
  WriterMutexLock lock(state_->mu);
  auto& history = state_->history;
  // Index of the first entry that may still change: the last one, which can take more fragments,
  // or the earliest open sub-channel's. With 10 entries and an open one at index 4, entries 0 to 3
  // come from the cache and 4 to 9 are formatted anew; with none open, only entry 9 is.
  size_t j = history.empty() ? 0 : history.size() - 1;
  if (!state_->open_subs.empty()) {
    for (size_t i = 0; i < history.size(); ++i) {
      if (history[i]->Kind != KindSubOutput) continue;
      if (std::ranges::find(state_->open_subs, history[i].get()) != state_->open_subs.end()) {
        j = i;
        break;
      }
    }
  }
  std::string out;
  if (j > 0 && j != state_->render_cache_len) {
    // Entries before the cached ones' end have not changed since (any change of them drops the
    // cache), so a longer prefix only needs its new entries formatted: each request would
    // otherwise format the whole transcript again.
    size_t from = state_->render_cache_len;
    // With 9 entries cached and j at 11, only entries 9 and 10 are added.
    if (from == kCacheInvalid || from > j) {
      from = 0;
      state_->render_cache.clear();
    }
    for (size_t i = from; i < j; ++i) state_->render_cache += state_->FormatEntry(*history[i]);
    state_->render_cache_len = j;
  }
  std::string tail;
  for (size_t i = j; i < history.size(); ++i) tail += state_->FormatEntry(*history[i]);
  out.reserve((j > 0 ? state_->render_cache.size() : 0) + tail.size() + 40);
  if (j > 0) out += state_->render_cache;
  out += tail;
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Has to stay a single last line without a newline after it: Model::RefreshViewport cuts the
  // text at its last newline to tell new output from a changed render time.
  out += "\n (rendering took " +
         FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) + ")";
  return out;
}

void OutputChannel::InvalidateRenderCache() {
  WriterMutexLock lock(state_->mu);
  state_->render_cache_len = kCacheInvalid;
}

Channel<NotifyToken>& OutputChannel::Notify() { return state_->notify; }

void OutputChannel::SetWakeUp(std::function<void()> wake) {
  MutexLock lock(state_->wake_mu);
  state_->wake = std::move(wake);
}

std::shared_ptr<OutputChannelCloseable> NoopOutputChannel() {
  // A function-local static is initialized once even when several threads call at the same time.
  static const std::shared_ptr<OutputChannelCloseable> shared = std::make_shared<NoopChannel>();
  return shared;
}

}  // namespace mivo::tui
