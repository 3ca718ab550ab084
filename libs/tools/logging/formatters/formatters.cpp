/*
 * Each formatter adds its field to the entry and then passes the same entry to the formatter it
 * wraps, so the innermost one sees what the outer ones added. The entry is changed in place, which
 * leaves the fields in it after Format returns.
 */
#include "libs/tools/logging/formatters/formatters.h"

#include "libs/tools/authentication/authentication.h"
#include "platform/otel/trace.h"

namespace tools::formatters {

using platform::Result;
using platform::log::EntryData;

namespace {

// Shared last step of the wrappers: a formatted line passes through unchanged, and an error gets
// the wrapper's message added.
Result<std::string> Inner(const std::unique_ptr<platform::log::Formatter>& inner, EntryData& entry,
                          const char* message) {
  auto line = inner->Format(entry);
  if (!line) return platform::Wrap(line.error(), message);
  return line;
}

}  // namespace

Result<std::string> WithUserId::Format(EntryData& entry) const {
  if (entry.context) {
    // An entry without a context or without an identity gets no userId field at all.
    if (auto info = authentication::MustGetAuthenticatedInfo(*entry.context)) {
      entry.fields["userId"] = std::to_string(info->id);
    }
  }
  return Inner(formatter, entry, "tools formatters WithUserId Format Format failed");
}

Result<std::string> WithTraceId::Format(EntryData& entry) const {
  platform::otel::TraceId id;
  if (entry.context) {
    if (auto span = platform::otel::SpanContextFromContext(*entry.context)) id = span->trace_id;
  }
  // Unlike userId this field is written every time, replacing a traceId the entry already had.
  entry.fields["traceId"] = id.Hex();
  return Inner(formatter, entry, "tools formatters WithTraceId Format Format failed");
}

Result<std::string> WithDatetime::Format(EntryData& entry) const {
  if (!entry.fields.contains("Datetime")) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    entry.fields["Datetime"] = std::to_string(ms);
  }
  return Inner(formatter, entry, "tools formatters WithDatetime Format Format failed");
}

std::unique_ptr<platform::log::Formatter> NewSystemFormatter() {
  // The chain is built from the inside out, since each wrapper takes ownership of the next one.
  auto text = std::make_unique<platform::log::TextFormatter>(
      platform::log::TextFormatter::Keys{"time", "logLevel", "message"});
  return std::make_unique<WithUserId>(
      std::make_unique<WithTraceId>(std::make_unique<WithDatetime>(std::move(text))));
}

}  // namespace tools::formatters
