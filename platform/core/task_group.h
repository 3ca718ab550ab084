// TaskGroup: runs tasks beside the caller (on the process-wide executor) under one derived
// context.
//
// The first task to fail ends the group's context (so its siblings can stop) and its error
// is what `Wait` returns. `Wait` joins every task; the destructor waits too, so no task can
// outlive what it captured. Not copyable; `Go` and `Wait` are meant for one owning thread.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/executor.h"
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

  // Starts `task` with the group's context beside the caller.
  void Go(std::function<Status(const Context&)> task);

  // Joins every task; returns the first error, if any.
  Status Wait();
  // Ends the group's context, then joins the tasks until `until` at most: false when some
  // task is still running then (the destructor still waits for it).
  bool WaitUntil(Clock::time_point until);

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  Error first_error_;
  std::vector<Task> tasks_;
};

}  // namespace platform
