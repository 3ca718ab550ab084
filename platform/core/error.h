// Error values: the one way failures travel through the service.
//
// An `Error` is a cheap, immutable, shared handle to an error node; a default-constructed
// `Error` means "no error". Nodes form a chain (or a tree, for `Join`): `Wrap` puts a message
// in front of an inner error, so the text is "message: inner text" and the inner error stays
// reachable. Typed errors derive from `ErrorNode`; `As<T>` finds the first node of type T
// anywhere in the tree (depth first, outermost first), `Is` finds a given sentinel.
//
// Thread-safety: an `Error` may be copied and read from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Error;

// Base class of every error node. Subclasses override `Text` and, if they wrap others,
// `Children`.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error, including the text of wrapped errors.
  virtual std::string Text() const = 0;
  // The errors this one wraps, outermost first; empty for a leaf.
  virtual std::vector<Error> Children() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A plain error with the given text.
  static Error New(std::string text);

  explicit operator bool() const { return node_ != nullptr; }
  // The error's text; empty for "no error".
  std::string Text() const;
  const ErrorNode* Node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& Shared() const { return node_; }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Makes an error of a typed node: MakeError<ServiceError>(args...).
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// "message: inner text". Wrapping no error gives no error.
Error Wrap(Error inner, std::string message);

// Several errors as one; its text is the texts joined by "\n". Absent errors are skipped;
// with none left the result is no error, with one left it is that error itself.
Error Join(std::vector<Error> errors);
inline Error Join(Error a, Error b) { return Join(std::vector<Error>{std::move(a), std::move(b)}); }
// As Join, with the texts joined by `separator` instead of a line feed.
Error JoinWith(std::vector<Error> errors, std::string separator);

// True when `target` (compared by identity) appears anywhere in err's tree.
bool Is(const Error& err, const Error& target);

// The innermost error of the first chain: follows the first child until a leaf.
Error Root(const Error& err);

namespace detail {
template <class F>
const ErrorNode* Find(const Error& err, const F& pred) {
  if (!err) return nullptr;
  if (pred(err.Node())) return err.Node();
  for (const auto& child : err.Node()->Children()) {
    if (const auto* found = Find(child, pred)) return found;
  }
  return nullptr;
}
}  // namespace detail

// The first node of type T in err's tree, or nullptr. The pointer lives as long as `err`.
template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(
      detail::Find(err, [](const ErrorNode* n) { return dynamic_cast<const T*>(n) != nullptr; }));
}

// A wrapping node: "message: inner". Exposed so that typed errors may wrap too.
class WrappedError : public ErrorNode {
 public:
  WrappedError(std::string message, Error inner)
      : message_(std::move(message)), inner_(std::move(inner)) {}
  std::string Text() const override;
  std::vector<Error> Children() const override { return {inner_}; }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
  Error inner_;
};

}  // namespace platform
