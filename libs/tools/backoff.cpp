/*
 * Turns a count of earlier waits into a growing delay, then logs that delay and waits for it.
 * NewBackoff gathers the options into one settings record that the object keeps, along with the
 * counter that moves on with each call.
 */
#include "libs/tools/backoff.h"

#include <cmath>

#include "platform/core/duration.h"

namespace tools {
namespace {

constexpr double kE = 2.718281828459045;
constexpr double kSteepness = 0.5;
constexpr double kMidpoint = 15;

class SigmoidBackoff : public Backoff {
 public:
  SigmoidBackoff(double ceiling, BackoffSettings s) : max_timeout_(ceiling), s_(std::move(s)) {}

  platform::Status BackoffRetry(const platform::Context& ctx) override {
    std::chrono::seconds delay = SigmoidDelay(attempts_, max_timeout_);
    // Counted before the wait, so a wait cut short by the context still moves along the curve.
    attempts_ += 1;
    s_.logger->InfofWithCtx(ctx, "Retrying in " + platform::FormatDuration(delay) + "\n");
    bool elapsed = s_.sleep ? s_.sleep(ctx, delay) : !ctx.WaitFor(delay);
    if (!elapsed && ctx.Err()) return platform::Wrap(ctx.Err(), "tools sigmoidBackoff BackoffRetry Done failed");
    return platform::OkStatus();
  }

 private:
  double attempts_ = 0;
  double max_timeout_;
  BackoffSettings s_;
};

}  // namespace

std::chrono::seconds SigmoidDelay(double attempts, double ceiling_seconds) {
  double p = std::pow(kE, -kSteepness * (attempts - kMidpoint));
  // With a ceiling of 15 and attempts at 15, p is 1 and d is 15 / 2 + 1 = 8.5, cut to 8 seconds.
  double d = ceiling_seconds / (p + 1) + 1;
  return std::chrono::seconds(static_cast<int64_t>(d));
}

std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds ceiling, const std::vector<BackoffOption>& options) {
  BackoffSettings s;
  for (const auto& o : options) o(s);
  // Runs after the options, so the default only stands in when they leave no logger.
  s.logger = logging::OrStandardError(std::move(s.logger));
  double secs = static_cast<double>(ceiling.count() / 1000000000) + static_cast<double>(ceiling.count() % 1000000000) / 1e9;
  return std::make_unique<SigmoidBackoff>(secs, std::move(s));
}

BackoffOption BackoffWithLogger(std::shared_ptr<logging::Logger> logger) {
  return [logger = std::move(logger)](BackoffSettings& s) { s.logger = logger; };
}

BackoffOption BackoffWithSleeper(std::function<bool(const platform::Context&, std::chrono::seconds)> sleep) {
  return [sleep = std::move(sleep)](BackoffSettings& s) { s.sleep = sleep; };
}

}  // namespace tools
