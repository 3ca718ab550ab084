/*
 * Implements a tree of contexts in which ending a node runs its callbacks, and a cancellable child
 * hangs on its parent's owner through one such callback. Children hold their parent strongly,
 * while the parent's callback and the timer hold the child weakly, so an abandoned child can be
 * freed. Value-only nodes read their cancellation state through `owner`. An end comes from a
 * CancelFunc, an ancestor or the deadline timer, and the first one wins.
 */
#include "platform/core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace platform {

const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

// One node of the context tree. Value-only nodes forward cancellation to `owner`, the
// nearest ancestor (or themselves) that can end.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  ContextState* owner = this;  // kept alive through `parent`
  bool can_end = false;        // false only for Background
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool has_value = false;

  std::mutex mu;
  std::condition_variable cv;
  // Written under `mu`; read without it by Done(), which hot loops call once per row.
  std::atomic<bool> done{false};
  Error err;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 so that 0 can mean "nothing registered".
  uint64_t next_id = 1;
  bool firing = false;
  uint64_t firing_id = 0;
  std::thread::id firing_thread;

  CancelRegistration parent_registration;

  // If the last reference drops inside the owner's callback, this runs on the firing thread, where
  // Remove returns without waiting.
  ~ContextState() { parent_registration.Release(); }

  // Later calls return at `done`, so the first reason stays. Callbacks run in order of
  // registration.
  void End(const Error& why) {
    std::unique_lock lock(mu);
    if (done) return;
    err = why;
    done.store(true, std::memory_order_release);
    firing = true;
    firing_thread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      firing_id = it->first;
      auto fn = std::move(it->second);
      // Taken out of the map before unlocking, so a concurrent Remove no longer finds it and
      // checks `firing_id` instead.
      callbacks.erase(it);
      // Callbacks run unlocked because they may call Add, Remove or Err on this same context,
      // which take `mu`.
      lock.unlock();
      fn();
      lock.lock();
    }
    firing = false;
    firing_id = 0;
    cv.notify_all();
  }

  uint64_t Add(std::function<void()> fn) {
    std::unique_lock lock(mu);
    // After the end nothing would drain the map, so the function runs here and 0 tells the caller
    // there is nothing to remove.
    if (done) {
      lock.unlock();
      fn();
      return 0;
    }
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void Remove(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // A callback that releases its own registration would otherwise wait for itself forever.
    if (firing_thread == std::this_thread::get_id()) return;
    cv.wait(lock, [&] { return !(firing && firing_id == id); });
  }
};

namespace {

// Ends contexts whose deadline passes. One process-wide thread, started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Clock::time_point when, const std::shared_ptr<ContextState>& state) {
    std::lock_guard lock(mu_);
    entries_.emplace(when, state);
    cv_.notify_all();
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token st) { Loop(st); }) {}

  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, st, [&] { return !entries_.empty(); });
        continue;
      }
      auto first = entries_.begin();
      if (first->first > Clock::now()) {
        auto when = first->first;
        // Wakes early only for a stop request or a newly added earlier deadline. The map cannot be
        // empty here, as only this loop erases entries.
        cv_.wait_until(lock, st, when, [&] { return entries_.begin()->first < when; });
        continue;
      }
      auto weak = std::move(first->second);
      entries_.erase(first);
      // End runs callbacks that may create a context with a deadline, and Add needs `mu_`.
      lock.unlock();
      // The lock fails when the context is already gone; for one cancelled earlier, End does
      // nothing.
      if (auto state = weak.lock()) state->End(kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> entries_;
  std::jthread thread_;  // last: joined before the members it uses go away
};

}  // namespace
}  // namespace detail

struct ContextFactory {
  static Context Make(std::shared_ptr<detail::ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<detail::ContextState>& State(const Context& c) { return c.s_; }
};

namespace {

// A new cancellable child of `parent`, registered to end when the parent's owner ends.
std::shared_ptr<detail::ContextState> NewChild(const Context& parent) {
  const auto& p = ContextFactory::State(parent);
  auto s = std::make_shared<detail::ContextState>();
  s->parent = p;
  s->can_end = true;
  s->deadline = p->owner->deadline;
  if (p->owner->can_end) {
    // A strong pointer here would form a cycle with the child's `parent` and keep the child alive
    // until the owner ends.
    std::weak_ptr<detail::ContextState> weak = s;
    detail::ContextState* owner = p->owner;
    uint64_t id = owner->Add([weak, owner] {
      // Reading `err` without the lock is sound: it is set before callbacks run and does not
      // change afterwards.
      if (auto child = weak.lock()) child->End(owner->err);
    });
    if (id != 0) {
      // The registration lives in the child and is released when the child goes away. The
      // owner is kept alive by the child's `parent` chain.
      s->parent_registration = CancelRegistration(owner->shared_from_this(), id);
    }
  }
  return s;
}

}  // namespace

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // Drops the callback held so far before taking over the other one.
    Release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelRegistration::Release() {
  if (state_ && id_ != 0) state_->Remove(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto* root = new std::shared_ptr<detail::ContextState>(
      std::make_shared<detail::ContextState>());  // never destroyed: used until exit
  return ContextFactory::Make(*root);
}

Context::Context() : Context(Background()) {}

bool Context::Done() const { return s_->owner->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  std::lock_guard lock(s_->owner->mu);
  return s_->owner->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->owner->deadline; }

bool Context::WaitUntil(Clock::time_point until) const {
  auto* o = s_->owner;
  std::unique_lock lock(o->mu);
  // Returns the predicate's last result, so a context that ended right at the timeout still gives
  // true.
  return o->cv.wait_until(lock, until, [o] { return o->done.load(); });
}

void Context::Wait() const {
  auto* o = s_->owner;
  std::unique_lock lock(o->mu);
  o->cv.wait(lock, [o] { return o->done.load(); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  auto* o = s_->owner;
  // Background cannot end, so `fn` is dropped and an empty registration returned.
  if (!o->can_end) return {};
  uint64_t id = o->Add(std::move(fn));
  if (id == 0) return {};
  return CancelRegistration(o->shared_from_this(), id);
}

const std::any* Context::Value(std::string_view key) const {
  for (const detail::ContextState* s = s_.get(); s != nullptr; s = s->parent.get()) {
    // The nearest match hides the same key further up. The pointer leads into the node, so it is
    // valid only while some context keeps that node alive.
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (s_) s_->End(kCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent);
  return {ContextFactory::Make(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = NewChild(parent);
  // With a parent deadline in 5 s and a request for 10 s, the child keeps 5 s and needs no timer
  // entry.
  if (s->deadline && *s->deadline <= deadline) {
    return {ContextFactory::Make(s), CancelFunc(s)};  // the parent ends first anyway
  }
  s->deadline = deadline;
  // A deadline already reached, such as a zero timeout, ends the child before it is returned.
  if (deadline <= Clock::now()) {
    s->End(kDeadlineExceeded);
  } else {
    detail::DeadlineTimer::Get().Add(deadline, s);
  }
  return {ContextFactory::Make(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  const auto& p = ContextFactory::State(parent);
  auto s = std::make_shared<detail::ContextState>();
  s->parent = p;
  // Sharing the owner makes the parent's end visible here at once, with no callback to register.
  s->owner = p->owner;
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return ContextFactory::Make(s);
}

}  // namespace platform
