#include "platform/core/executor.h"

#include <algorithm>
#include <system_error>

namespace platform {

Executor::Executor(std::chrono::milliseconds idle_keep) : idle_keep_(idle_keep) {}

Executor::~Executor() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  while (!threads_.empty()) {
    auto t = std::move(threads_.front());
    threads_.pop_front();
    lock.unlock();
    t.join();
    lock.lock();
  }
  JoinRetiredLocked();
}

void Executor::JoinRetiredLocked() {
  // A retired thread has left Loop's lock for good; joining it waits for its last instructions.
  for (auto& t : retired_) t.join();
  retired_.clear();
}

bool Executor::Enqueue(std::unique_lock<std::mutex>& lock, std::function<void()> task) {
  JoinRetiredLocked();
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    // Woken after the lock is released, so that the idle thread does not wake only to wait
    // for the lock.
    lock.unlock();
    cv_.notify_one();
    return true;
  }
  if (threads_.size() >= max_threads_) return true;  // the next thread that frees takes it
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  try {
    if (fail_for_test_ > 0) {
      --fail_for_test_;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    *self = std::thread([this, self] { Loop(self); });
  } catch (const std::system_error&) {
    // The system refuses a thread (a task limit): the task waits for one that frees.
    threads_.erase(self);
    ++failed_starts_;
    return false;
  }
  return true;
}

void Executor::Post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  (void)Enqueue(lock, std::move(task));
}

bool Executor::TryPost(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (Enqueue(lock, std::move(task))) return true;
  if (!threads_.empty()) return true;  // one of them takes it once free
  tasks_.pop_back();  // nothing could ever run it
  return false;
}

void Executor::SetMaxThreads(size_t n) {
  std::lock_guard lock(mu_);
  max_threads_ = std::max<size_t>(1, n);
}

uint64_t Executor::FailedThreadStarts() const {
  std::lock_guard lock(mu_);
  return failed_starts_;
}

void Executor::FailThreadStartsForTest(int n) {
  std::lock_guard lock(mu_);
  fail_for_test_ = n;
}

void Executor::Loop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_keep_, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woke && !stopping_) {
        // Idle for too long: leave, handing our own thread object to the next Post to join.
        retired_.splice(retired_.end(), threads_, self);
        return;
      }
      if (tasks_.empty()) return;  // stopping with nothing left; the destructor joins us
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // release what it captured before waiting again
    lock.lock();
    if (--running_ == 0) idle_cv_.notify_all();
  }
}

size_t Executor::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t Executor::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

size_t Executor::Busy() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool Executor::WaitIdle(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_until(lock, until, [&] { return running_ == 0; });
}

Executor& Workers() {
  // Never destroyed: its idle threads stay parked until the process ends, so that an exit
  // never waits for them (every task's owner joins its own tasks).
  static Executor* executor = new Executor();
  return *executor;
}

struct Task::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

Task::Task(std::function<void()> fn) : state_(std::make_shared<State>()) {
  Workers().Post([state = state_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Join();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool Task::JoinUntil(std::chrono::steady_clock::time_point until) {
  if (!state_) return true;
  {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_until(lock, until, [&] { return state_->done; })) return false;
  }
  state_.reset();
  return true;
}

void Task::Join() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->done; });
  }
  state_.reset();
}

}  // namespace platform
