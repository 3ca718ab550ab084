/*
 * Samples this process's CPU time and resident memory on demand. CPU load is a rate, so DoStats
 * compares its reading with the last good one, under a mutex that keeps concurrent callers from
 * mixing samples. A reading that fails is logged and its figure stays 0; a process id that can't
 * be confirmed is returned as an error.
 */
#include "internal/services/metrics-service/metrics_service.h"

#include <unistd.h>

#include "libs/tools/logging/system-logger/system_logger.h"
#include "platform/proc/proc.h"

namespace metrics_service {

namespace {
tools::system_logger::SystemLogger& Log() { return tools::system_logger::SystemLogger::Instance(); }
}  // namespace

// A failed check just leaves pid_ empty, and DoStats then tries again.
Service::Service() {
  pid_t self = getpid();
  if (auto st = platform::proc::Exists(self); !st.ok()) {
    Log().Errorf("metrics_service NewService NewProcess failed: {}", st.error());
    return;
  }
  pid_ = self;
}

platform::Result<Desc> Service::DoStats(const platform::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!pid_) {
    pid_t self = getpid();
    if (auto st = platform::proc::Exists(self); !st.ok()) {
      return platform::Wrap(st.error(), "metrics_service Service DoStats NewProcess failed");
    }
    pid_ = self;
  }
  Desc d;
  auto now = std::chrono::steady_clock::now();
  if (auto cpu = platform::proc::CpuSeconds(*pid_); !cpu) {
    Log().ErrorfWithCtx(ctx, "metrics_service Service DoStats selfProcessInfo.Percent failed: {}", cpu.error());
  } else {
    if (previous_) {
      double wall = std::chrono::duration<double>(now - previous_->at).count();
      // 0.5 CPU seconds over 2 s of wall time give 25; several busy threads can push it above 100.
      // The first call has no earlier sample and reports 0.
      d.cpu = wall > 0 ? 100 * (*cpu - previous_->cpu_seconds) / wall : 0;
    }
    // Replaced only after a good reading, so after a failure the next average reaches back to the
    // last good sample.
    previous_ = Sample{*cpu, now};
  }
  auto rss = platform::proc::ResidentBytes(*pid_);
  auto total = platform::proc::MemTotalBytes();
  if (!rss || !total || *total == 0) {
    platform::Error err = !rss ? rss.error() : (!total ? total.error() : platform::Error::New("MemTotal is 0"));
    Log().ErrorfWithCtx(ctx, "metrics_service Service DoStats selfProcessInfo.MemoryPercent failed: {}", err);
  } else {
    float percent = 100.0f * static_cast<float>(*rss) / static_cast<float>(*total);
    d.memory = static_cast<double>(percent);
  }
  return d;
}

}  // namespace metrics_service
