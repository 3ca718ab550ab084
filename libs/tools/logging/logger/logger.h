// Logger: the one way a toolkit component is handed somewhere to report to.
//
// Every component that logs (RabbitMQ connection, publisher and server, the outbound HTTP
// client's request log, the discovery lookups, the request-log middleware, the backoff's
// "Retrying in" lines) takes a `std::shared_ptr<Logger>`. Messages arrive formatted, with the
// context of the call. There is one explicit way to say "no logging": `Discard()`. A
// component that is given no logger (a null pointer) reports to standard error instead
// (`OrStandardError`), so that it cannot lose its error reports by accident.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/log/logger.h"

namespace tools::logging {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void ErrorfWithCtx(const platform::Context& ctx, const std::string& msg) = 0;
  virtual void InfofWithCtx(const platform::Context& ctx, const std::string& msg) = 0;
  virtual void TracefWithCtx(const platform::Context& ctx, const std::string& msg) = 0;
  virtual void WarningfWithCtx(const platform::Context& ctx, const std::string& msg) = 0;
  virtual void InfolnWithCtx(const platform::Context& ctx, const std::string& msg) = 0;
  virtual void WarninglnWithCtx(const platform::Context& ctx, const std::string& msg) = 0;
  virtual void ErrorlnWithCtx(const platform::Context& ctx, const std::string& msg) { ErrorfWithCtx(ctx, msg); }
};

// Writes at the matching level through the entry `entry` yields at the moment of logging (so
// that a logger switched after start, such as log shipping, is used).
std::shared_ptr<Logger> Through(std::function<platform::log::Entry()> entry);
// Writes through the plain process-wide logger on standard error.
std::shared_ptr<Logger> StandardError();
// Discards everything: the explicit choice of no logging.
std::shared_ptr<Logger> Discard();
// `logger`, or StandardError() when it is null.
std::shared_ptr<Logger> OrStandardError(std::shared_ptr<Logger> logger);

// For reports that must not flood standard error: true at most once a minute per `last`
// (the steady clock's nanoseconds of the last report, 0 for none yet).
bool OnceAMinute(std::atomic<int64_t>& last);

}  // namespace tools::logging
