// Spans and W3C Trace Context / Baggage propagation.
//
// Spans only give work a trace identifier and a place in a trace; nothing is exported.
// `StartSpan` opens a span as a child of the span in `ctx` (same trace) or, without one, as
// the root of a new trace. `Extract` reads traceparent/tracestate and baggage from incoming
// headers into a context (a valid traceparent makes its span the parent of the next span);
// `Inject` writes them for an outgoing request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/otel/trace.h"

namespace platform::otel {

TraceId NewTraceId();
SpanId NewSpanId();

// "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>"; nullopt when malformed or all-zero.
std::optional<SpanContext> ParseTraceparent(std::string_view header);
std::string FormatTraceparent(const SpanContext& span);

// The baggage a context carries (the W3C "baggage" header text), or "".
std::string BaggageFromContext(const Context& ctx);
Context ContextWithBaggage(const Context& parent, std::string baggage);

// Reads "traceparent", "tracestate" and "baggage" through `get` (header name → value or "").
Context Extract(const Context& ctx, const std::function<std::string(std::string_view)>& get);
// Writes them through `set` (only those the context has).
void Inject(const Context& ctx, const std::function<void(std::string_view, std::string)>& set);

enum class SpanKind { kInternal, kServer, kClient };

struct Span {
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanContext context;
  std::optional<SpanId> parent;
};

// Opens a span under the span of `ctx` (or a new trace) and returns the context carrying it.
std::pair<Context, Span> StartSpan(const Context& ctx, std::string name, SpanKind kind = SpanKind::kInternal);

}  // namespace platform::otel
