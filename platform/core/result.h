// Result<T>: a value or an Error. Status (= Result<void>): success or an Error.
//
//   Result<int> Parse(std::string_view s);
//   auto r = Parse("12");
//   if (!r) return Wrap(r.error(), "config Parse failed");
//   use(*r);
//
// Accessing the value of a failed result is a programming error (asserted).
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "platform/core/error.h"

namespace platform {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(error_ && "a failed Result needs an error");
  }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return error_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

}  // namespace platform
