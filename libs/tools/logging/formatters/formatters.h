// Field-adding formatters that wrap an inner formatter.
//
// WithUserId sets `userId` from the caller identity in the entry's context; WithTraceId sets
// `traceId` to the current span's trace identifier (32 zeros without one); WithDatetime sets
// `Datetime` to the current time in milliseconds since the epoch unless it is already set,
// so every output of one entry shows the same value. A failure of the inner formatter is
// wrapped with the wrapper's message.
#pragma once

#include <memory>

#include "platform/log/logger.h"

namespace tools::formatters {

class WithUserId : public platform::log::Formatter {
 public:
  explicit WithUserId(std::unique_ptr<platform::log::Formatter> inner) : formatter(std::move(inner)) {}
  platform::Result<std::string> Format(platform::log::EntryData& entry) const override;
  std::unique_ptr<platform::log::Formatter> formatter;  // the inner formatter
};

class WithTraceId : public platform::log::Formatter {
 public:
  explicit WithTraceId(std::unique_ptr<platform::log::Formatter> inner) : formatter(std::move(inner)) {}
  platform::Result<std::string> Format(platform::log::EntryData& entry) const override;
  std::unique_ptr<platform::log::Formatter> formatter;  // the inner formatter
};

class WithDatetime : public platform::log::Formatter {
 public:
  explicit WithDatetime(std::unique_ptr<platform::log::Formatter> inner) : formatter(std::move(inner)) {}
  platform::Result<std::string> Format(platform::log::EntryData& entry) const override;
  std::unique_ptr<platform::log::Formatter> formatter;  // the inner formatter
};

// The service's chain: WithUserId → WithTraceId → WithDatetime → text formatter with the keys
// time, logLevel and message.
std::unique_ptr<platform::log::Formatter> NewSystemFormatter();

}  // namespace tools::formatters
