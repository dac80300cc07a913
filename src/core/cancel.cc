/*
 * Implements cancellation as a tree of shared State objects, each with a stop source and the error
 * that explains the stop. Derive links a child to its parent through a stop callback, so a cancel
 * runs down the tree on the cancelling thread, and one timer thread cancels states whose deadline
 * passes. Values live in a separate linked list, so adding one creates no new State.
 */
#include "core/cancel.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace mivo {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct CancelCtx::State {
  std::stop_source source;
  std::mutex mu;
  Error err;  // guarded by mu; set once, before source.request_stop()
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  void CancelWith(const Error& e) {
    {
      std::lock_guard lock(mu);
      // The first reason wins: a deadline that fires after Cancel leaves ErrCanceled in place.
      if (err) return;
      err = e;
    }
    // Called after mu is released, because request_stop runs the stop callbacks on this thread and
    // those of the children read err through GetErr, which locks mu again.
    source.request_stop();
  }
  Error GetErr() {
    std::lock_guard lock(mu);
    return err;
  }
};

struct CancelCtx::ValueNode {
  std::string key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};

namespace {

// One process-wide thread fires deadlines, so a deadline needs no thread of its own.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Schedule(CancelCtx::Clock::time_point when, std::weak_ptr<CancelCtx::State> state) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token st) { Loop(st); }) {}

  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (pending_.empty()) {
        cv_.wait(lock, st, [&] { return !pending_.empty(); });
        continue;
      }
      auto first = pending_.begin();
      if (CancelCtx::Clock::now() < first->first) {
        // Apart from a stop request, the wait ends early only when a newer entry sorts before this
        // one; the loop then starts over with the nearer deadline.
        cv_.wait_until(lock, st, first->first, [&] { return pending_.begin() != first; });
        continue;
      }
      std::weak_ptr<CancelCtx::State> weak = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      // The weak pointer lets a context die before its deadline; its entry then does nothing. The
      // lock is off so that callbacks run by the cancel can schedule new deadlines.
      if (auto state = weak.lock()) state->CancelWith(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<CancelCtx::Clock::time_point, std::weak_ptr<CancelCtx::State>> pending_;
  std::jthread thread_;  // last member: started after, stopped before the others
};

}  // namespace

CancelCtx::CancelCtx() : state_(std::make_shared<State>()) {}

CancelCtx::CancelCtx(std::shared_ptr<State> state, std::shared_ptr<const ValueNode> values)
    : state_(std::move(state)), values_(std::move(values)) {}

CancelCtx CancelCtx::Derive(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = state_->deadline;
  // A child can only shorten the deadline: under a parent due in 5 s, asking for 10 s leaves 5 s.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  State* raw = child.get();
  State* parent = state_.get();
  // The child's State owns both the link and the parent, so neither raw pointer outlives its
  // object. If the parent is already cancelled, the callback runs right here.
  child->parent_link.emplace(state_->source.get_token(),
                             [raw, parent] { raw->CancelWith(parent->GetErr()); });
  // An inherited deadline needs no entry, since the parent's expiry arrives through the link.
  if (child->deadline && child->deadline != state_->deadline) {
    if (*child->deadline <= Clock::now()) {
      child->CancelWith(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Instance().Schedule(*child->deadline, child);
    }
  }
  return CancelCtx(std::move(child), values_);
}

CancelCtx CancelCtx::WithCancel() const { return Derive(std::nullopt); }

CancelCtx CancelCtx::WithDeadline(Clock::time_point deadline) const { return Derive(deadline); }

CancelCtx CancelCtx::WithTimeout(Clock::duration timeout) const {
  return Derive(Clock::now() + timeout);
}

CancelCtx CancelCtx::WithValue(std::string key, std::any value) const {
  auto node =
      std::make_shared<const ValueNode>(ValueNode{std::move(key), std::move(value), values_});
  return CancelCtx(state_, std::move(node));
}

void CancelCtx::Cancel() const { state_->CancelWith(ErrCanceled); }

Error CancelCtx::Err() const { return state_->GetErr(); }

std::stop_token CancelCtx::StopToken() const { return state_->source.get_token(); }

std::optional<CancelCtx::Clock::time_point> CancelCtx::Deadline() const { return state_->deadline; }

const std::any* CancelCtx::Value(std::string_view key) const {
  for (const ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

}  // namespace mivo
