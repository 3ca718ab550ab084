// Context: cancellation, deadline and request-scoped values, passed explicitly to every
// blocking call.
//
// A Context is a cheap shared handle. Contexts form a tree: a child ends when its parent ends,
// when its own cancel function is called, or when its deadline passes; ending never flows
// upward. Once ended, `Err()` tells why (`kCanceled` or `kDeadlineExceeded`) and stays so.
//
// Blocking I/O that cannot watch the context itself registers a callback with `OnCancel`;
// the callback runs (on the cancelling thread, or on the deadline timer thread) when the
// context ends, and at once if it has already ended. The returned `CancelRegistration`
// removes the callback when it goes out of scope and, if the callback is running on another
// thread at that moment, waits for it to finish, so a callback may safely capture locals.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/core/error.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// The error of a context ended by its cancel function: "context canceled".
extern const Error kCanceled;
// The error of a context whose deadline passed: "context deadline exceeded".
extern const Error kDeadlineExceeded;

namespace detail {
struct ContextState;
}

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& other) noexcept
      : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Release(); }

  // Removes the callback now (waiting for it if it is running on another thread).
  void Release();

 private:
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never ends, has no values.
  static Context Background();
  // Same as Background().
  Context();

  bool Done() const;
  // kCanceled, kDeadlineExceeded, or no error while the context is live.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `until` passes; true when the context has ended.
  bool WaitUntil(Clock::time_point until) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  // Blocks until the context ends.
  void Wait() const;

  // Runs `fn` when the context ends (at once, on this thread, if it has ended already).
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // The value stored under `key` by this context or the nearest ancestor, or nullptr.
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Ends the context it belongs to (with kCanceled). Copyable; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<detail::ContextState> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);

}  // namespace platform
