/*
 * Builds error trees and walks them. An empty Error means no error, and Wrap and the joins never
 * put one into a new node: Wrap returns it unchanged and the joins drop it. Is and Root then
 * follow Children down from the outermost node.
 */
#include "platform/core/error.h"

namespace platform {
namespace {

class PlainError : public ErrorNode {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class JoinedError : public ErrorNode {
 public:
  JoinedError(std::vector<Error> errors, std::string separator)
      : errors_(std::move(errors)), separator_(std::move(separator)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) out += separator_;
      out += errors_[i].Text();
    }
    return out;
  }
  std::vector<Error> Children() const override { return errors_; }

 private:
  std::vector<Error> errors_;
  std::string separator_;
};

}  // namespace

std::vector<Error> ErrorNode::Children() const { return {}; }

Error Error::New(std::string text) { return MakeError<PlainError>(std::move(text)); }

std::string Error::Text() const { return node_ ? node_->Text() : std::string(); }

std::string WrappedError::Text() const { return message_ + ": " + inner_.Text(); }

Error Wrap(Error inner, std::string message) {
  if (!inner) return {};
  return MakeError<WrappedError>(std::move(message), std::move(inner));
}

Error Join(std::vector<Error> errors) { return JoinWith(std::move(errors), "\n"); }

Error JoinWith(std::vector<Error> errors, std::string separator) {
  std::vector<Error> present;
  for (auto& e : errors) {
    if (e) present.push_back(std::move(e));
  }
  if (present.empty()) return {};
  // A lone error keeps its identity and gains no extra layer, so joining nothing with a gives a
  // value equal to a.
  if (present.size() == 1) return present.front();
  return MakeError<JoinedError>(std::move(present), std::move(separator));
}

bool Is(const Error& err, const Error& target) {
  // Find returns nullptr for an empty err, so "no error" needs its own rule: it matches only
  // another "no error".
  if (!target) return !err;
  const ErrorNode* t = target.Node();
  return detail::Find(err, [t](const ErrorNode* n) { return n == t; }) != nullptr;
}

Error Root(const Error& err) {
  // An owning handle, not a bare node pointer: it keeps the current node alive after the local
  // children vector is gone.
  Error cur = err;
  while (cur) {
    auto children = cur.Node()->Children();
    // The second test covers a WrappedError built directly around no error; the wrapper itself is
    // then the root.
    if (children.empty() || !children.front()) break;
    cur = children.front();
  }
  return cur;
}

}  // namespace platform
