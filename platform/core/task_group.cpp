#include "platform/core/task_group.h"

namespace platform {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(std::function<Status(const Context&)> task) {
  threads_.emplace_back([this, task = std::move(task)] {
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

Status TaskGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  cancel_();
  std::lock_guard lock(mu_);
  return first_error_;
}

}  // namespace platform
