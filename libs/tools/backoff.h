// Backoff: sigmoid retry delays capped near a ceiling.
//
// Delays follow d = ceiling / (e^(-0.5 (n - 15)) + 1) + 1 seconds for the n-th wait (from 0),
// truncated to whole seconds: about one second for the first ten waits, a steep rise around
// the fifteenth, then the ceiling (plus one second from the 90th wait on). One instance per
// retry episode; not thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "libs/tools/logging/logger/logger.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace tools {

class Backoff {
 public:
  virtual ~Backoff() = default;
  // Waits for the next delay; fails (wrapping the context's error) when ctx ends first.
  virtual platform::Status BackoffRetry(const platform::Context& ctx) = 0;
};

struct BackoffSettings {
  // Receives "Retrying in <delay>\n" at info level (tools::logging::Discard() turns it off).
  std::shared_ptr<logging::Logger> logger;
  // Waits `d` or until ctx ends; true when the wait ran to its end (tests replace it).
  std::function<bool(const platform::Context&, std::chrono::seconds d)> sleep;
};
using BackoffOption = std::function<void(BackoffSettings&)>;

// The default logger writes the message to standard error.
std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds ceiling, const std::vector<BackoffOption>& options = {});
BackoffOption BackoffWithLogger(std::shared_ptr<logging::Logger> logger);
BackoffOption BackoffWithSleeper(std::function<bool(const platform::Context&, std::chrono::seconds)> sleep);

// The delay of the n-th wait (from 0) for a ceiling in seconds.
std::chrono::seconds SigmoidDelay(double attempts, double ceiling_seconds);

}  // namespace tools
