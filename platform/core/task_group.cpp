/*
 * Runs tasks under one shared cancellable context: the first failure is kept under the mutex, then
 * the context is cancelled for the others.
 */
#include "platform/core/task_group.h"

namespace platform {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(std::function<Status(const Context&)> task) {
  tasks_.emplace_back([this, task = std::move(task)] {
    Status st = task(ctx_);
    if (!st.ok()) {
      {
        std::lock_guard lock(mu_);
        if (!first_error_) first_error_ = st.error();
      }
      cancel_();
    }
  });
}

bool TaskGroup::WaitUntil(Clock::time_point until) {
  cancel_();
  for (auto& t : tasks_) {
    // On timeout tasks_ keeps its entries, so the destructor's Wait can still join them.
    if (!t.JoinUntil(until)) return false;
  }
  tasks_.clear();
  return true;
}

Status TaskGroup::Wait() {
  for (auto& t : tasks_) t.Join();
  tasks_.clear();
  // Comes after the joins, so it cuts no task short.
  cancel_();
  std::lock_guard lock(mu_);
  return first_error_;
}

}  // namespace platform
