// Terminator: watches SIGINT and SIGTERM and runs the shutdown hooks in order.
//
// Its context ends at the first signal. `Wait` blocks until the given context ends, then runs
// the hook groups in ascending order (the hooks of one group at the same time, each with a
// fresh context bounded by its own limit) and returns once they are done, or an error when
// they take longer than the overall limit.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/log/logger.h"

namespace cmd {

struct Hook {
  std::string name;
  int order = 0;
  std::chrono::milliseconds limit{0};  // zero or less: 60 s
  std::function<void(const platform::Context&)> fn;

  // `component: "httpServer" (order: 2)`, or `nameless component (order: 2)`.
  std::string Text() const;
};

class Terminator {
 public:
  // Requires SIGINT and SIGTERM to be blocked in every thread (see BlockTerminationSignals).
  // `log` yields the entry to log with at the moment of logging, so that a logger switched
  // after start (log shipping) is used.
  Terminator(const platform::Context& parent, std::function<platform::log::Entry()> log);
  ~Terminator();
  Terminator(const Terminator&) = delete;
  Terminator& operator=(const Terminator&) = delete;

  const platform::Context& context() const { return ctx_; }
  void Add(Hook hook);
  // On a time-out the caller is expected to end the process (the hooks may still be running).
  platform::Status Wait(const platform::Context& ctx, std::chrono::milliseconds limit);

 private:
  void RunHooks();
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  std::function<platform::log::Entry()> log_;
  std::mutex mu_;
  std::vector<Hook> hooks_;
  std::vector<std::thread> hook_threads_;
  std::thread runner_;
  int stop_fd_ = -1;
  std::thread watcher_;
};

}  // namespace cmd
