// Trace and span identifiers and their place in a Context.
//
// A span's identity (`SpanContext`) travels in the Context under one key; loggers read the
// trace identifier from there, propagators read and write it as W3C headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/context.h"

namespace platform::otel {

struct TraceId {
  std::array<uint8_t, 16> bytes{};
  bool Valid() const;
  // 32 lower-case hexadecimal digits, high half-byte first.
  std::string Hex() const;
  friend bool operator==(const TraceId&, const TraceId&) = default;
};

struct SpanId {
  std::array<uint8_t, 8> bytes{};
  bool Valid() const;
  std::string Hex() const;
  friend bool operator==(const SpanId&, const SpanId&) = default;
};

struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  uint8_t flags = 0;
  std::string trace_state;
  bool remote = false;
};

// A context carrying `span` as its current span.
Context ContextWithSpanContext(const Context& parent, SpanContext span);
// The current span of `ctx`, if any.
std::optional<SpanContext> SpanContextFromContext(const Context& ctx);

}  // namespace platform::otel
