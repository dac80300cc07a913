// Channel<T>: a bounded FIFO queue between threads, with close.
//
// Capacity 0 is a hand-over: Send returns only once a receiver has taken the value. Send and
// Receive also return when the given context is cancelled. Thread-safe; any number of senders and
// receivers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "core/cancel.h"
#include "core/error.h"

namespace mivo {

// Send on a closed channel, or Receive on a closed and drained one.
extern const Error ErrChannelClosed;

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room (or, with capacity 0, for a receiver to take the value).
  Error Send(const CancelCtx& ctx, T value) {
    std::stop_token st = ctx.StopToken();
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      cv_.wait(lock, st, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return ErrChannelClosed;
      if (items_.size() >= capacity_) return ctx.Err();
      items_.push_back({next_ticket_++, std::move(value)});
      cv_.notify_all();
      return {};
    }
    if (closed_) return ErrChannelClosed;
    uint64_t ticket = next_ticket_++;
    items_.push_back({ticket, std::move(value)});
    cv_.notify_all();
    cv_.wait(lock, st, [&] { return closed_ || taken_through_ >= ticket; });
    if (taken_through_ >= ticket) return {};
    RemoveTicket(ticket);
    return closed_ ? ErrChannelClosed : ctx.Err();
  }

  // Never waits: false when the channel is full, closed, or (capacity 0) no receiver waits.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    size_t room = capacity_ > 0 ? capacity_ : waiting_receivers_;
    if (items_.size() >= room) return false;
    items_.push_back({next_ticket_++, std::move(value)});
    cv_.notify_all();
    return true;
  }

  // The next value; ErrChannelClosed once closed and empty, or the context's error.
  [[nodiscard]] std::expected<T, Error> Receive(const CancelCtx& ctx) {
    std::stop_token st = ctx.StopToken();
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    cv_.wait(lock, st, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    if (!items_.empty()) return Pop();
    if (closed_) return std::unexpected(ErrChannelClosed);
    return std::unexpected(ctx.Err());
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return Pop();
  }

  // Wakes every waiter. Values already queued can still be received.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  struct Item {
    uint64_t ticket;
    T value;
  };

  T Pop() {
    Item item = std::move(items_.front());
    items_.pop_front();
    taken_through_ = item.ticket;
    cv_.notify_all();
    return std::move(item.value);
  }

  void RemoveTicket(uint64_t ticket) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->ticket == ticket) {
        items_.erase(it);
        return;
      }
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> items_;        // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  uint64_t next_ticket_ = 1;      // guarded by mu_
  uint64_t taken_through_ = 0;    // guarded by mu_: ticket of the last value received
  size_t waiting_receivers_ = 0;  // guarded by mu_
};

}  // namespace mivo
