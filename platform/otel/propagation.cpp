/*
 * Creates trace and span identifiers and moves span context and baggage between headers and a
 * Context. On the way in, Extract parses the headers and stores the result in a new Context;
 * StartSpan derives a child from it, and Inject writes the current span out again. Baggage has its
 * own context key, so it travels even when there is no valid span.
 */
#include "platform/otel/propagation.h"

#include <algorithm>
#include <random>

namespace platform::otel {
namespace {

constexpr std::string_view kBaggageKey = "otel.baggage";

// One generator per thread needs no lock. The seed joins two 32-bit draws into 64 bits.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  return rng;
}

template <size_t N>
void Fill(std::array<uint8_t, N>& bytes) {
  // Draws again when all bytes are zero, because Valid rejects such an identifier. Sixteen bytes
  // take two draws and eight take one.
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = Rng()();
      for (size_t k = 0; k < 8 && i + k < N; ++k) bytes[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
  } while (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed
}

template <size_t N>
bool ParseHex(std::string_view s, std::array<uint8_t, N>& out) {
  // The exact length check keeps the indexes below in range. As an example, "4b" gives 4 * 16 + 11
  // = 75. After a failure out may be partly written, so callers must discard it.
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = Hex(s[2 * i]), lo = Hex(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

TraceId NewTraceId() {
  TraceId id;
  Fill(id.bytes);
  return id;
}

SpanId NewSpanId() {
  SpanId id;
  Fill(id.bytes);
  return id;
}

// The fixed part is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, which puts the dashes at 2, 35
// and 52. The size is tested first so that those indexes exist.
std::optional<SpanContext> ParseTraceparent(std::string_view h) {
  // version "-" trace-id "-" parent-id "-" flags; later versions may append fields.
  if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  std::array<uint8_t, 1> version{}, flags{};
  if (!ParseHex(h.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  if (version[0] == 0 && h.size() != 55) return std::nullopt;
  if (h.size() > 55 && h[55] != '-') return std::nullopt;
  SpanContext sc;
  if (!ParseHex(h.substr(3, 32), sc.trace_id.bytes) || !ParseHex(h.substr(36, 16), sc.span_id.bytes) ||
      !ParseHex(h.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (!sc.trace_id.Valid() || !sc.span_id.Valid()) return std::nullopt;
  sc.flags = flags[0];
  sc.remote = true;
  return sc;
}

// Writes version 00 whatever version was parsed, so extra fields of a later version are not passed
// on.
std::string FormatTraceparent(const SpanContext& span) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string flags{kDigits[(span.flags >> 4) & 0xF], kDigits[span.flags & 0xF]};
  return "00-" + span.trace_id.Hex() + "-" + span.span_id.Hex() + "-" + flags;
}

std::string BaggageFromContext(const Context& ctx) {
  const auto* b = ctx.ValueAs<std::string>(kBaggageKey);
  return b ? *b : std::string();
}

Context ContextWithBaggage(const Context& parent, std::string baggage) {
  return WithValue(parent, std::string(kBaggageKey), std::move(baggage));
}

Context Extract(const Context& ctx, const std::function<std::string(std::string_view)>& get) {
  Context out = ctx;
  if (auto sc = ParseTraceparent(get("traceparent"))) {
    // tracestate is read only after a valid traceparent, since it has no meaning without one.
    sc->trace_state = get("tracestate");
    out = ContextWithSpanContext(out, *sc);
  }
  if (std::string baggage = get("baggage"); !baggage.empty()) out = ContextWithBaggage(out, std::move(baggage));
  return out;
}

void Inject(const Context& ctx, const std::function<void(std::string_view, std::string)>& set) {
  if (auto sc = SpanContextFromContext(ctx); sc && sc->trace_id.Valid()) {
    set("traceparent", FormatTraceparent(*sc));
    if (!sc->trace_state.empty()) set("tracestate", sc->trace_state);
  }
  if (std::string baggage = BaggageFromContext(ctx); !baggage.empty()) set("baggage", std::move(baggage));
}

std::pair<Context, Span> StartSpan(const Context& ctx, std::string name, SpanKind kind) {
  Span span;
  span.name = std::move(name);
  span.kind = kind;
  // A child inherits the flags, so an unsampled trace stays unsampled; only a new root sets the
  // sampled bit itself. parent stays empty for a root.
  if (auto parent = SpanContextFromContext(ctx); parent && parent->trace_id.Valid()) {
    span.context.trace_id = parent->trace_id;
    span.context.flags = parent->flags;
    span.context.trace_state = parent->trace_state;
    span.parent = parent->span_id;
  } else {
    span.context.trace_id = NewTraceId();
    span.context.flags = 0x01;  // sampled
  }
  span.context.span_id = NewSpanId();
  // Passing the returned context to StartSpan makes the next span a child of this one; ctx itself
  // still yields siblings.
  return {ContextWithSpanContext(ctx, span.context), span};
}

}  // namespace platform::otel
