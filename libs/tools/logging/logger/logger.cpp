/*
 * Provides the loggers behind the Logger interface: one forwards each message to a log entry, the
 * other ignores it. The forwarding one calls its function for an entry on every message and
 * attaches the caller's context before writing. The factories hand these out as shared pointers,
 * and the standard-error and discarding loggers exist once per process.
 */
#include "libs/tools/logging/logger/logger.h"

#include <chrono>

namespace tools::logging {

using platform::Context;

namespace {

class EntryWriter : public Logger {
 public:
  explicit EntryWriter(std::function<platform::log::Entry()> entry) : entry_(std::move(entry)) {}
  void ErrorfWithCtx(const Context& ctx, const std::string& m) override { Log(ctx).Error(m); }
  void InfofWithCtx(const Context& ctx, const std::string& m) override { Log(ctx).Info(m); }
  void TracefWithCtx(const Context& ctx, const std::string& m) override { Log(ctx).Trace(m); }
  void WarningfWithCtx(const Context& ctx, const std::string& m) override { Log(ctx).Warning(m); }
  void InfolnWithCtx(const Context& ctx, const std::string& m) override { Log(ctx).Infoln(m); }
  void WarninglnWithCtx(const Context& ctx, const std::string& m) override { Log(ctx).Warningln(m); }
  void ErrorlnWithCtx(const Context& ctx, const std::string& m) override { Log(ctx).Errorln(m); }

 private:
  platform::log::Entry Log(const Context& ctx) const { return entry_().WithContext(ctx); }
  std::function<platform::log::Entry()> entry_;
};

class Nothing : public Logger {
 public:
  void ErrorfWithCtx(const Context&, const std::string&) override {}
  void InfofWithCtx(const Context&, const std::string&) override {}
  void TracefWithCtx(const Context&, const std::string&) override {}
  void WarningfWithCtx(const Context&, const std::string&) override {}
  void InfolnWithCtx(const Context&, const std::string&) override {}
  void WarninglnWithCtx(const Context&, const std::string&) override {}
  void ErrorlnWithCtx(const Context&, const std::string&) override {}
};

}  // namespace

std::shared_ptr<Logger> Through(std::function<platform::log::Entry()> entry) {
  return std::make_shared<EntryWriter>(std::move(entry));
}

std::shared_ptr<Logger> StandardError() {
  // Built on the first call; the language makes this initialisation happen once even when several
  // threads arrive together.
  static auto logger = Through(platform::log::StandardLogger);
  return logger;
}

std::shared_ptr<Logger> Discard() {
  static auto logger = std::make_shared<Nothing>();
  return logger;
}

std::shared_ptr<Logger> OrStandardError(std::shared_ptr<Logger> logger) {
  // Replacing null here lets a component log without testing its pointer each time.
  return logger ? std::move(logger) : StandardError();
}

bool OnceAMinute(std::atomic<int64_t>& last) {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t prev = last.load();
  const int64_t minute = std::chrono::nanoseconds(std::chrono::minutes(1)).count();
  // The exchange succeeds only if last still holds the value read above, so of several threads
  // that find the minute over, one gets true. A value of 0 passes at once; 30 seconds after a
  // report the difference is half a minute and the result is false. The steady clock keeps changes
  // of the wall clock out of this.
  return (prev == 0 || now - prev >= minute) && last.compare_exchange_strong(prev, now);
}

}  // namespace tools::logging
