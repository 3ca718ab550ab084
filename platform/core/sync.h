// Bounded queue: the way tasks pass items to each other.
//
// BoundedQueue<T>: a FIFO with a fixed capacity. `Push` waits for room, `Pop` for an item;
// `PushDropOldest` never waits and evicts the oldest item when full. After `Close`, pushes
// fail and pops drain what is left, then report the end.
//
// Every wait also returns when the given Context ends. Thread-safety: any number of
// producers and consumers may use one instance.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace platform {

// The error of an operation on a closed queue.
extern const Error kClosed;

namespace detail {
// Wakes `cv` (under `mu`) when ctx ends, for as long as the registration lives.
inline CancelRegistration WakeOnCancel(const Context& ctx, std::mutex& mu,
                                       std::condition_variable& cv) {
  return ctx.OnCancel([&mu, &cv] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
}
}  // namespace detail

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Appends `item`, waiting for room. Fails with kClosed or ctx.Err().
  Status Push(const Context& ctx, T item) {
    auto wake = detail::WakeOnCancel(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_) return kClosed;
    if (items_.size() >= capacity_) return ctx.Err();
    items_.push_back(std::move(item));
    cv_.notify_all();
    return OkStatus();
  }

  // Appends without waiting; when full, the oldest item is dropped. Returns the number of
  // items dropped (0 or 1); a closed queue drops the new item and returns 1.
  size_t PushDropOldest(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return 1;
    size_t dropped = 0;
    if (items_.size() >= capacity_) {
      items_.pop_front();
      dropped = 1;
    }
    items_.push_back(std::move(item));
    cv_.notify_all();
    return dropped;
  }

  // Takes the oldest item; nullopt once closed and drained. Fails with ctx.Err().
  Result<std::optional<T>> Pop(const Context& ctx) {
    auto wake = detail::WakeOnCancel(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (!items_.empty()) {
      std::optional<T> out(std::move(items_.front()));
      items_.pop_front();
      cv_.notify_all();
      return out;
    }
    if (closed_) return std::optional<T>();
    return ctx.Err();
  }

  // Like Pop, but gives up with nullopt when `until` passes first.
  Result<std::optional<T>> PopUntil(const Context& ctx, Clock::time_point until) {
    auto wake = detail::WakeOnCancel(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (!items_.empty()) {
      std::optional<T> out(std::move(items_.front()));
      items_.pop_front();
      cv_.notify_all();
      return out;
    }
    if (ctx.Done() && !closed_) return ctx.Err();
    return std::optional<T>();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace platform
