// Executor: reusable threads for blocking work, and Task, a joinable unit of work on them.
//
// Every piece of work that runs beside its caller (a request's handler, a row producer, a
// connect attempt, an upload producer, a fiber's blocking wait) runs on the process-wide
// executor instead of a thread of its own: a task starts at once on an idle thread or on a new
// one, and a thread that stays idle for a while ends. The callers bound the work (the HTTP
// server admits a fixed number of requests, and each request starts a fixed number of side
// tasks); the executor bounds its threads as well (SetMaxThreads: the service sets it well
// above what the admitted requests can use, so that a request that waits for side tasks it
// started never starves them). A thread that cannot be created (a task limit of the system)
// never ends the process: the task waits for a thread that frees, and TryPost says so when
// none exists at all.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class Executor {
 public:
  explicit Executor(std::chrono::milliseconds idle_keep = std::chrono::seconds(30));
  // Runs what was posted, then joins every thread.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `task` now, on an idle thread or a new one; beyond the thread bound, or when no
  // thread can be created, as soon as a thread is free. A task must not throw.
  void Post(std::function<void()> task);
  // Post, unless the task could not start now and no thread exists that could run it later
  // (every thread creation failed): then false, and the task was not taken.
  bool TryPost(std::function<void()> task);
  // The most threads alive at once (default: no practical bound).
  void SetMaxThreads(size_t n);
  // Threads that could not be created since the start.
  uint64_t FailedThreadStarts() const;
  // For tests: the next `n` thread creations fail as when the system refuses them.
  void FailThreadStartsForTest(int n);

  // Threads alive, how many of them wait for work, and how many run a task.
  size_t Threads() const;
  size_t Idle() const;
  size_t Busy() const;
  // Waits until no task runs or `until` passes; true when none runs.
  bool WaitIdle(std::chrono::steady_clock::time_point until);

 private:
  void Loop(std::list<std::thread>::iterator self);
  void JoinRetiredLocked();

  const std::chrono::milliseconds idle_keep_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::list<std::thread> retired_;  // ended threads, joined on the next Post or at the end
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  size_t max_threads_ = 1u << 20;
  uint64_t failed_starts_ = 0;
  int fail_for_test_ = 0;

  // Queues `task` and starts a thread for it if none is idle and the bound allows; false when
  // a thread was needed and could not be started. Called with `lock` held; may release it.
  bool Enqueue(std::unique_lock<std::mutex>& lock, std::function<void()> task);
};

// The process-wide executor (never destroyed).
Executor& Workers();

// A function running on the process-wide executor, joined when the Task is destroyed (like a
// std::jthread, without starting a thread).
class Task {
 public:
  Task() = default;
  explicit Task(std::function<void()> fn);
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Join(); }

  bool joinable() const { return state_ != nullptr; }
  // Waits until the function has returned.
  void Join();
  // Waits until the function has returned or `until` passes; true when it has returned.
  bool JoinUntil(std::chrono::steady_clock::time_point until);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
