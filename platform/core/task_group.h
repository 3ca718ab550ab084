// TaskGroup: runs tasks on their own threads under one derived context.
//
// The first task to fail ends the group's context (so its siblings can stop) and its error
// is what `Wait` returns. `Wait` joins every task; the destructor waits too, so no task can
// outlive what it captured. Not copyable; `Go` and `Wait` are meant for one owning thread.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace platform {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: ends when the parent ends or when a task fails.
  const Context& context() const { return ctx_; }

  // Starts `task` with the group's context on a new thread.
  void Go(std::function<Status(const Context&)> task);

  // Joins every task; returns the first error, if any.
  Status Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  Error first_error_;
  std::vector<std::jthread> threads_;
};

}  // namespace platform
