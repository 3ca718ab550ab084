// Process metrics: this process's CPU load since the previous sample and its share of memory.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <sys/types.h>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace metrics_service {

struct Desc {
  double cpu = 0;     // percent of one CPU, averaged since the previous call
  double memory = 0;  // percent of physical memory
};

class Service {
 public:
  Service();
  platform::Result<Desc> DoStats(const platform::Context& ctx);

 private:
  struct Sample {
    double cpu_seconds;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::optional<pid_t> pid_;
  std::optional<Sample> previous_;
};

}  // namespace metrics_service
