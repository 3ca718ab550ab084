/*
 * Runs queued tasks on threads that share one mutex-guarded queue, each taking the oldest task and
 * running it unlocked.
 */
#include "platform/http/worker_pool.h"

namespace platform::http {

WorkerPool::WorkerPool(int max_threads) : max_threads_(max_threads > 0 ? static_cast<size_t>(max_threads) : 1) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  // A notified worker counts as idle until it wakes, so idle_ is compared with the whole queue:
  // one idle worker and two waiting tasks start another thread.
  if (idle_ < tasks_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { Loop(); });
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping, nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace platform::http
